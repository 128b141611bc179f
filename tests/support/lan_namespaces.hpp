#pragma once
// Two network namespaces joined by a veth pair, for tests that scan a LAN: the appliance
// side holds 10.215.0.1/24, the LAN side one /32 per stand-in device, and every other
// address of the /24 is absent (nothing answers its ARP).
//
// A test binary that includes this header leaves the machine's network namespace before
// main for a private one of its own with only loopback up, so nothing it runs can reach a
// real network: a scan outside `inAppliance` finds no local network at all, and the binary's
// other tests still have loopback.
//
//   LanNamespaces lan;
//   ASSERT_TRUE(lan.ready()) << lan.failure();
//   lan.addDevice("10.215.0.20");
//   lan.inAppliance([&] { found = discovery::Scan(ctx); });
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_network.hpp"

namespace vorn::testing {

inline std::string leaveHostNetwork() {
  if (::geteuid() != 0) return "network namespace tests need root";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) refused: ") + std::strerror(errno);
  if (!bringUpLoopback()) return "cannot bring up loopback in the new network namespace";
  return {};
}

// Empty once this process runs in a network namespace of its own, else why not.
inline const std::string NetworkRefusal = leaveHostNetwork();

class LanNamespaces {
 public:
  static constexpr const char* ApplianceAddress = "10.215.0.1";
  static constexpr const char* Subnet = "10.215.0";  // + ".N"

  LanNamespaces();
  ~LanNamespaces();
  LanNamespaces(const LanNamespaces&) = delete;
  LanNamespaces& operator=(const LanNamespaces&) = delete;

  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // Gives the LAN side one more address; false (with failure()) when refused.
  bool addDevice(const std::string& address);
  // Paths of the namespaces, for setns(2) or RtspCamera::Options::netns.
  std::string appliancePath() const { return "/run/netns/" + app_; }
  std::string lanPath() const { return "/run/netns/" + lan_; }

  // Runs `fn` on a thread that has entered the appliance namespace (threads it starts stay
  // there) and waits for it. The test fails when the thread cannot enter it.
  void inAppliance(const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      if (!enter(appliancePath())) return;
      entered = true;
      fn();
    });
    t.join();
    if (!entered) ADD_FAILURE() << "could not enter the appliance namespace";
  }

  // Starts the LAN device responder (lan_devices.py) in the LAN namespace with this JSON
  // description of devices and waits until it answers; false (with failure()) otherwise.
  bool startDevices(const std::string& devicesJson);

  static bool enter(const std::string& path);

 private:
  bool ip(const std::vector<std::string>& args);
  std::string app_, lan_, vethApp_, vethLan_;
  std::string failure_;
  pid_t responder_ = -1;
};

}  // namespace vorn::testing
