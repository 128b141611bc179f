// Whole scans over real sockets between two network namespaces this test makes: stand-in
// devices at a few addresses of 10.215.0.0/24, the rest of the range absent. This binary
// runs in a private network namespace of its own, so no scan can reach a real network.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "crypto/sha256.hpp"
#include "discovery/scan.hpp"
#include "ip/address.hpp"
#include "discovery/unicast.hpp"
#include "support/lan_namespaces.hpp"
#include "support/rtsp_camera.hpp"

namespace vorn::discovery {
namespace {

using namespace std::chrono_literals;
using testing::LanNamespaces;

// This has to be a macro: the skip and the assertion both return from the function they are
// expanded in, so a helper function would only end itself. The refusal is looked at first, so a
// machine that forbids namespaces skips the test and does not fail it.
#define REQUIRE_LAN(lan)                                                  \
  do {                                                                    \
    if (!testing::NetworkRefusal.empty()) GTEST_SKIP() << testing::NetworkRefusal; \
    ASSERT_TRUE((lan).ready()) << (lan).failure();                        \
  } while (0)

// Two records with one address collapse into the later one here, so the size of the map alone
// cannot show duplicates in a scan.
std::map<std::string, Camera> byAddress(const std::vector<Camera>& list) {
  std::map<std::string, Camera> out;
  for (const Camera& c : list) out[c.Address] = c;
  return out;
}

TEST(LanScan, OutsideTheApplianceNamespaceThereIsNoNetwork) {
  if (!testing::NetworkRefusal.empty()) GTEST_SKIP() << testing::NetworkRefusal;
  tasks::Slots oneAtATime(1);
  // Runs directly in the binary's own namespace, not through inAppliance, and so has no network to
  // scan.
  auto got = Scan(tasks::Context(), oneAtATime);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no active local IPv4 network");
}

TEST(LanScan, FindsEveryStandInOnAMostlyEmptySubnet) {
  LanNamespaces lan;
  REQUIRE_LAN(lan);
  const std::string n = LanNamespaces::Subnet;
  for (const char* host : {".20", ".21", ".22", ".23", ".24", ".30", ".250"}) ASSERT_TRUE(lan.addDevice(n + host)) << lan.failure();
  ASSERT_TRUE(lan.startDevices(R"([{"kind":"sadp","address":")" + n + R"(.20"},{"kind":"dhip","address":")" + n +
                               R"(.21"},{"kind":"wsd","address":")" + n + R"(.22"},{"kind":"onvif","address":")" + n +
                               R"(.23"},{"kind":"noise","address":")" + n + R"(.24"},)" +
                               // Unicast ONVIF beside WS-Discovery, and an HTTP server on the first RTSP port.
                               R"({"kind":"onvif","address":")" + n + R"(.22"},{"kind":"onvif","address":")" + n +
                               R"(.30","port":554}])"))
      << lan.failure();
  // The recorder at the top of the range answers on 554 without a login; a camera with a
  // login answers on 8554 only.
  testing::RtspCamera::Options recorder;
  recorder.address = n + ".250";
  recorder.port = 554;
  recorder.password = "";
  recorder.paths = {"/Streaming/channels/101", "/Streaming/channels/201"};
  recorder.netns = lan.lanPath();
  recorder.width = 160;
  recorder.height = 90;
  testing::RtspCamera top(recorder);
  ASSERT_TRUE(top.start()) << top.failure();
  // Copying the recorder's options keeps its paths, picture size and namespace; only the address,
  // port and password differ.
  testing::RtspCamera::Options locked = recorder;
  locked.address = n + ".30";
  locked.port = 8554;
  locked.password = "camera-pass";
  testing::RtspCamera login(locked);
  ASSERT_TRUE(login.start()) << login.failure();

  // Starts as an error, so the assertion below fails if the scan never assigns a result.
  Result<std::vector<Camera>> got = Error("not run");
  tasks::Slots oneAtATime(1);
  lan.inAppliance([&] { got = Scan(tasks::Context(), oneAtATime); });
  ASSERT_TRUE(got) << got.error().text();
  auto found = byAddress(*got);
  // Seven addresses were added and the one sending noise must not appear, which leaves six. This
  // has to come before the lookups below, because operator[] inserts an empty camera for a missing
  // address.
  EXPECT_EQ(found.size(), 6u);
  // The strict comparison proves numeric order and also rules out duplicate addresses in the list.
  // As text, .250 would sort before .30.
  for (std::size_t i = 1; i < got->size(); ++i)
    EXPECT_LT(ip::ParseAddress((*got)[i - 1].Address).value(), ip::ParseAddress((*got)[i].Address).value());

  const Camera& sadp = found[n + ".20"];
  EXPECT_EQ(sadp.Name, "Hikvision DS-7104HGHI-F1");
  EXPECT_EQ(sadp.Kind, "dvr");
  EXPECT_EQ(sadp.Channels, 4);
  EXPECT_EQ(sadp.Protocols, std::vector<std::string>{"SADP"}) << "no RTSP server answered the stream check";
  EXPECT_EQ(sadp.ID, crypto::Sha256Hex("sadp:SN" + n + ".20"));

  const Camera& dahua = found[n + ".21"];
  EXPECT_EQ(dahua.Name, "Dahua IPC-HDW2431T");
  EXPECT_EQ(dahua.Vendor, "Dahua");
  EXPECT_EQ(dahua.Protocols, std::vector<std::string>{"DHIP"}) << "the repeated reply is one record";
  EXPECT_EQ(dahua.ID, crypto::Sha256Hex("dhip:3c:ef:8c:00:00:01"));

  const Camera& ws = found[n + ".22"];
  EXPECT_EQ(ws.Name, "Yard Camera");
  EXPECT_EQ(ws.Kind, "camera");
  EXPECT_EQ(ws.Service, "http://" + n + ".22/onvif/device_service");
  EXPECT_EQ(ws.Protocols, std::vector<std::string>{"ONVIF"}) << "both namespaces answered, one record";
  EXPECT_EQ(ws.ID, crypto::Sha256Hex("urn:uuid:00000000-0000-4000-8000-000000000022")) << "the multicast record alone";

  const Camera& onvif = found[n + ".23"];
  EXPECT_EQ(onvif.Name, "ONVIF video device");
  EXPECT_EQ(onvif.Service, "http://" + n + ".23:80/onvif/device_service");
  // With no serial number or device UUID to go by, the ID is hashed from the address.
  EXPECT_EQ(onvif.ID, crypto::Sha256Hex("address:" + n + ".23"));

  // Uses count because operator[] would create the very entry that must be absent.
  EXPECT_EQ(found.count(n + ".24"), 0u) << "hostile replies are dropped";

  const Camera& withLogin = found[n + ".30"];
  EXPECT_EQ(withLogin.RTSPPort, 8554) << "an HTTP answer on 554 is no RTSP answer";
  EXPECT_TRUE(withLogin.NeedsLogin);
  EXPECT_EQ(withLogin.Protocols, std::vector<std::string>{"RTSP"});

  const Camera& rtsp = found[n + ".250"];
  EXPECT_EQ(rtsp.RTSPPort, 554) << "found at the top of a range of absent hosts";
  EXPECT_EQ(rtsp.Name, "Hikvision DVR / NVR");
  // One channel for each of the two paths served, 101 and 201; the empty password lets the scan
  // see them without a login.
  EXPECT_EQ(rtsp.Channels, 2);
  EXPECT_FALSE(rtsp.NeedsLogin);
}

TEST(LanScan, AScanWaitsForTheRunningOneOrItsOwnContext) {
  LanNamespaces lan;
  REQUIRE_LAN(lan);
  ASSERT_TRUE(lan.addDevice(std::string(LanNamespaces::Subnet) + ".40"));
  // A single token shared by all the scans below is what makes them take turns.
  tasks::Slots lock(1);
  lan.inAppliance([&] {
    {
      // Another scan holds the token: a caller with a short limit gets its own error.
      auto running = lock.tryTake();
      ASSERT_TRUE(running);
      // The token is held for the whole call, so only the 200 ms limit can end the wait.
      auto second = Scan(tasks::Context().withTimeout(200ms), lock);
      ASSERT_FALSE(second);
      EXPECT_TRUE(second.error().is(tasks::DeadlineExceeded));
    }
    // The inner block has ended, so the token is free again. Either of the two scans may take it
    // first; the test holds for both orders. The async policy forces a second thread, since a
    // deferred call would not start before get().
    auto first = std::async(std::launch::async, [&] { return Scan(tasks::Context(), lock); });
    auto next = Scan(tasks::Context().withTimeout(30s), lock);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(next) << "it ran once the other had given the token back";
  });
}

TEST(RtspStatus, AnswersOverRealConnections) {
  LanNamespaces lan;
  REQUIRE_LAN(lan);
  const std::string n = LanNamespaces::Subnet;
  ASSERT_TRUE(lan.addDevice(n + ".60"));
  testing::RtspCamera::Options o;
  o.address = n + ".60";
  o.port = 554;
  o.netns = lan.lanPath();
  o.paths = {"/Streaming/channels/101", "/ch1/main"};
  o.width = 160;
  o.height = 90;
  testing::RtspCamera cam(o);
  ASSERT_TRUE(cam.start()) << cam.failure();
  lan.inAppliance([&] {
    // Written out as numbers, these must stay in step with the subnet used for the device address
    // above.
    const IPv4 host{10, 215, 0, 60}, absent{10, 215, 0, 61};
    tasks::Context ctx;
    EXPECT_EQ(rtspStatus(ctx, host, 554, "DESCRIBE rtsp://10.215.0.60:554/Streaming/channels/101"), 401);
    // Zero stands for no RTSP status at all, so a refused connection and an absent host look alike
    // to the caller.
    EXPECT_EQ(rtspStatus(ctx, host, 8554, "OPTIONS *"), 0) << "refused";
    EXPECT_EQ(rtspStatus(ctx, absent, 554, "OPTIONS *"), 0) << "no such host";
    auto c = probeRTSPHost(ctx, host);
    // Inside the lambda a failed assertion leaves only the lambda, not the test function.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Kind, "dvr");
    EXPECT_TRUE(c->NeedsLogin);
    EXPECT_EQ(c->Channels, 0) << "no channel count behind a login";

    // Imitates a record found by another method that has no stream port yet. The check edits it in
    // place: it fills in port 554, adds RTSP after the existing SADP and notes that a login is
    // needed.
    std::vector<Camera> merged(1);
    merged[0].Address = "10.215.0.60";
    merged[0].Vendor = "EZVIZ";
    merged[0].Protocols = {"SADP"};
    checkVendorStreams(ctx, merged);
    EXPECT_EQ(merged[0].RTSPPort, 554);
    EXPECT_EQ(merged[0].Protocols, (std::vector<std::string>{"SADP", "RTSP"}));
    EXPECT_TRUE(merged[0].NeedsLogin);
  });
}

}  // namespace
}  // namespace vorn::discovery
