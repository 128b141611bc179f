#pragma once
// The dashboard's over-the-air updater: one cycle asks the service, proves the signed
// offer, downloads the release, switches the executable's slot and reboots gracefully;
// the background loop runs a cycle every 300 s; open dashboards hear about the reboot
// through the event stream.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "backend/ota/ota_offer.hpp"
#include "backend/ota/ota_slots.hpp"
#include "errors/error.hpp"
#include "http/client.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"
#include "tasks/group.hpp"

namespace vorn::backend {

class ForensicExports;
class ForensicVault;

struct OTAStatus {
  std::string activeSlot{SlotA};
  std::string previousSlot{SlotB};
  std::string currentVersion;
  std::string channel = "stable";
  std::string lastCheckedAt;
  bool updating = false;
  std::string availableVersion;
  std::string lastError;
  json::Object toJson() const;
};

using RebootHook = std::function<Status(const tasks::Context&)>;

struct OTAUpdaterSettings {
  const platform::System* sys = nullptr;  // none: no updater (preview mode)
  OTASettings env;
  http::ClientOptions client;  // the service's trust; tests point it at loopback
  std::chrono::milliseconds checkEvery{std::chrono::seconds(300)};
  std::chrono::milliseconds cycleLimit{std::chrono::seconds(180)};
  std::chrono::milliseconds exportsWait{std::chrono::seconds(90)};
  std::chrono::milliseconds rebootCountdown{std::chrono::seconds(5)};
  std::chrono::milliseconds rebootLimit{std::chrono::seconds(15)};
  RebootHook reboot;      // empty: runLinuxReboot
  SwitchHook afterSwitchStep;  // tests stop a switch between two steps
};

// systemctl reboot, or the reboot program where systemctl is missing.
Status runLinuxReboot(const platform::System& sys, const tasks::Context& ctx);

// One stream's queue of event texts; full queues lose new messages.
class OTAEventQueue {
 public:
  static constexpr std::size_t Capacity = 8;
  bool offer(std::string message);
  // The next message, or nothing when the context ended first.
  std::optional<std::string> next(const tasks::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
};

class OTAUpdater {
 public:
  OTAUpdater(OTAUpdaterSettings settings, std::shared_ptr<ForensicVault> vault,
             std::shared_ptr<ForensicExports> exports);
  // Stops a graceful reboot still waiting and joins it.
  ~OTAUpdater();
  OTAUpdater(const OTAUpdater&) = delete;
  OTAUpdater& operator=(const OTAUpdater&) = delete;

  // The record with the active slot, version and channel read afresh.
  OTAStatus status();

  struct Cycle {
    OTAStatus status;
    Status outcome;
  };
  // One cycle; another one running makes this return the status at once, without error.
  Cycle checkAndApplyOTA(const tasks::Context& ctx, std::string_view triggerSource, bool autoReboot);
  // The background loop: a cycle every checkEvery (the first one after it), each under
  // cycleLimit, until ctx ends.
  void run(const tasks::Context& ctx);

  std::shared_ptr<OTAEventQueue> subscribe();
  void unsubscribe(const std::shared_ptr<OTAEventQueue>& q);
  void broadcastOTAEvent(std::string_view type, std::string_view message, int countdownSec);

  // The version reported to the service: the installed slot's, else the configured one.
  std::string currentOTAVersion() const;
  std::string rootDir() const;

 private:
  void refreshLocked();
  Status apply(const tasks::Context& ctx, const OTAManifestResponse& offer, std::string& slot);
  Result<std::string> download(const tasks::Context& ctx, const OTAManifestResponse& offer,
                               const updates::Manifest& m);
  void executeGracefulOTAReboot(const tasks::Context& ctx);

  const OTAUpdaterSettings settings_;
  const platform::System& sys_;
  std::shared_ptr<ForensicVault> vault_;
  std::shared_ptr<ForensicExports> exports_;

  std::mutex otaMu_;
  OTAStatus otaState_;
  std::mutex otaClientsMu_;
  std::set<std::shared_ptr<OTAEventQueue>> otaSSEClients_;
  tasks::Group reboots_;  // last: joined before the members above go
};

// Starts the background loop in `group`; nothing without an updater.
void StartOTAUpdater(tasks::Group& group, std::shared_ptr<OTAUpdater> updater);

}  // namespace vorn::backend
