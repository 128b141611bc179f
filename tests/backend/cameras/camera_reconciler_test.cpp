#include "backend/cameras/camera_reconciler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "backend/cameras/bound_devices.hpp"
#include "discovery/scan.hpp"
#include "platform/paths.hpp"
#include "support/fake_helper.hpp"
#include "support/log_capture.hpp"
#include "support/scanned_devices.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using discovery::Camera;
using namespace std::chrono_literals;
using testing::deviceId;
using testing::identifiedDevice;
using testing::scannedDevice;

liveCamera camera(std::string name, bool online = false, bool notInstalled = false, bool videoLost = false) {
  liveCamera c;
  c.Name = std::move(name);
  c.Online = online;
  c.NotInstalled = notInstalled;
  c.VideoLost = videoLost;
  return c;
}

// A virtual clock shared by the task's waits and the scan cache; waits return at once,
// moving the clock to their end.
struct VirtualClock {
  std::mutex mu;
  tasks::Clock::time_point t = tasks::Clock::now();
  tasks::Clock::time_point now() {
    std::lock_guard l(mu);
    return t;
  }
  void advance(tasks::Clock::duration d) {
    std::lock_guard l(mu);
    t += d;
  }
};

// The reconciler over a fake inventory, a fake scan, a fake helper and the virtual clock.
struct Fixture {
  testing::TempRoot root;
  platform::System sys = root.system();
  std::string state = (root.dir() / "state").string();
  VirtualClock clock;
  std::vector<liveCamera> cameras;
  std::vector<Camera> lan;
  bool scanFails = false;
  std::atomic<int> scans = 0;
  discovery::NearbyCache cache{[this](const tasks::Context&) -> Result<std::vector<Camera>> {
                                 ++scans;
                                 if (scanFails) return Error("no active local IPv4 network");
                                 return lan;
                               },
                               [this] { return clock.now(); }};
  std::string answer = R"({"message":"No offline cameras were found at a new address.","ok":true})";
  std::unique_ptr<testing::FakeHelper> helper;
  OfflineTable offline;
  std::shared_ptr<std::mutex> storeMu = std::make_shared<std::mutex>();  // the bound devices' writers

  Fixture() {
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(
        std::filesystem::path(root.path(platform::paths::StorageSocket)).parent_path());
    helper = std::make_unique<testing::FakeHelper>(root.path(platform::paths::StorageSocket),
                                                   [this](int fd, const std::string&) {
                                                     std::string line = answer + "\n";
                                                     (void)!::write(fd, line.data(), line.size());
                                                   });
  }

  CameraIPReconcilerOptions options() {
    CameraIPReconcilerOptions o;
    o.sys = &sys;
    o.stateDirectory = state;
    o.inventory = [this]() -> Result<std::vector<liveCamera>> { return cameras; };
    o.nearby = &cache;
    o.boundStore = storeMu;
    o.helper.sys = &sys;
    o.now = [this] { return clock.now(); };
    return o;
  }

  void pass() { CameraIPReconciler(options()).reconcileOfflineCameras(tasks::Context(), offline); }

  // The candidates of every request the helper received, in order.
  std::vector<std::vector<storageadmin::ReconcileCandidate>> requests() const {
    std::vector<std::vector<storageadmin::ReconcileCandidate>> out;
    for (const std::string& line : helper->requests()) {
      auto r = storageadmin::decodeRequest(line);
      EXPECT_TRUE(r) << line;
      if (!r) continue;
      EXPECT_EQ(r->Kind(), "reconcile-cameras") << line;
      EXPECT_TRUE(r->reconcileCameras) << line;
      if (r->reconcileCameras) out.push_back(r->reconcileCameras->candidates);
    }
    return out;
  }
};

std::vector<std::string> addresses(const std::vector<storageadmin::ReconcileCandidate>& c) {
  std::vector<std::string> out;
  for (const auto& x : c) out.push_back(x.address);
  return out;
}

TEST(CameraIPReconciler, ScansOnlyForCamerasOfflineThirtySeconds) {
  // One camera's state at each pass and whether that pass asks the helper.
  struct Step {
    tasks::Clock::duration after;  // since the previous pass
    liveCamera front;
    bool scanned;
  };
  const struct {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"offline: entered, then the second pass 45 s later scans",
       {{0s, camera("front"), false}, {45s, camera("front"), true}}},
      {"29 s is not yet enough, 30 s is",
       {{0s, camera("front"), false}, {29s, camera("front"), false}, {1s, camera("front"), true}}},
      {"back online clears the time; offline again starts anew",
       {{0s, camera("front"), false},
        {20s, camera("front", true), false},
        {20s, camera("front"), false},
        {29s, camera("front"), false},
        {1s, camera("front"), true}}},
      {"not installed never scans",
       {{0s, camera("front", false, true), false}, {90s, camera("front", false, true), false}}},
      {"video lost never scans",
       {{0s, camera("front", false, false, true), false}, {90s, camera("front", false, false, true), false}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(rememberConnectedDevice(*f.storeMu, f.state, identifiedDevice(1, "192.168.1.20")));
    f.lan = {identifiedDevice(1, "192.168.1.35")};
    std::size_t expected = 0;
    int i = 0;
    for (const Step& s : c.steps) {
      f.clock.advance(s.after);
      f.cameras = {s.front};
      f.pass();
      expected += s.scanned;
      EXPECT_EQ(f.requests().size(), expected) << c.label << " step " << i++;
    }
  }
}

TEST(CameraIPReconciler, ForgetsCamerasThatLeftTheInventory) {
  Fixture f;
  f.lan = {scannedDevice(1, "192.168.1.35")};
  f.cameras = {camera("front"), camera("yard")};
  f.pass();
  EXPECT_EQ(f.offline.size(), 2u);
  f.clock.advance(10s);
  f.cameras = {camera("yard")};
  f.pass();
  EXPECT_EQ(f.offline.size(), 1u);
  EXPECT_TRUE(f.offline.contains("yard"));
  f.clock.advance(10s);
  f.cameras = {camera("front"), camera("yard")};
  f.pass();
  f.clock.advance(25s);
  f.cameras = {camera("front")};  // yard would be due now, front entered only 25 s ago
  f.pass();
  EXPECT_TRUE(f.requests().empty());
  f.cameras = {};
  f.pass();
  EXPECT_EQ(f.offline.size(), 1u) << "an empty inventory ends the pass before anything changes";
}

TEST(CameraIPReconciler, AMoveIsLoggedReboundAndStartsEveryCameraAnew) {
  Fixture f;
  ASSERT_TRUE(rememberConnectedDevice(*f.storeMu, f.state, identifiedDevice(1, "192.168.1.20")));
  f.lan = {identifiedDevice(1, "192.168.1.35"), identifiedDevice(2, "192.168.1.50")};
  f.answer =
      R"({"message":"Updated 1 camera host(s).","ok":true,"reconciled":[{"oldAddress":"192.168.1.20","newAddress":"192.168.1.35"}]})";
  f.cameras = {camera("front"), camera("yard"), camera("hall", true)};
  f.pass();
  f.clock.advance(45s);
  auto lines = testing::linesLoggedBy([&] { f.pass(); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Auto-reconciled 1 offline camera host(s)"), std::string::npos) << lines[0];
  EXPECT_TRUE(f.offline.empty());
  auto bound = discovery::boundNearby(f.state, false).load();
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->size(), 1u);
  EXPECT_EQ((*bound)[0].Address, "192.168.1.35");

  // Entered anew: the next pass does not scan.
  f.clock.advance(45s);
  f.pass();
  EXPECT_EQ(f.requests().size(), 1u);
  EXPECT_EQ(f.offline.size(), 2u);
}

TEST(CameraIPReconciler, NothingMovedKeepsTheTimesAndTriesAgain) {
  for (const char* answer : {R"({"message":"No offline cameras were found at a new address.","ok":true})",
                             R"({"message":"Invalid appliance administration request.","ok":false})", ""}) {
    Fixture f;
    if (!*answer) f.helper.reset();  // unreachable
    f.answer = answer;
    ASSERT_TRUE(rememberConnectedDevice(*f.storeMu, f.state, identifiedDevice(1, "192.168.1.20")));
    f.lan = {identifiedDevice(1, "192.168.1.35")};
    f.cameras = {camera("front")};
    f.pass();
    f.clock.advance(45s);
    auto lines = testing::linesLoggedBy([&] {
      f.pass();
      f.clock.advance(2s);
      f.pass();  // within the cache's 4 s: the same scan serves again
      f.clock.advance(45s);
      f.pass();
    });
    EXPECT_TRUE(lines.empty()) << answer;
    EXPECT_EQ(f.offline.size(), 1u) << answer;
    EXPECT_EQ(f.scans, 2) << answer;
    if (f.helper) {
      EXPECT_EQ(f.requests().size(), 3u) << answer;
    }
  }
}

TEST(CameraIPReconciler, NoRequestWithoutAUsableScan) {
  const struct {
    const char* label;
    bool fails;
    std::vector<Camera> lan;
  } cases[] = {
      {"the scan fails", true, {identifiedDevice(1, "192.168.1.35")}},
      {"the scan finds nothing", false, {}},
      {"only devices the helper cannot accept",
       false,
       {identifiedDevice(1, "169.254.3.4"), identifiedDevice(2, "8.8.8.8")}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(rememberConnectedDevice(*f.storeMu, f.state, identifiedDevice(1, "192.168.1.20")));
    ASSERT_TRUE(rememberConnectedDevice(*f.storeMu, f.state, identifiedDevice(2, "192.168.1.21")));
    f.scanFails = c.fails;
    f.lan = c.lan;
    f.cameras = {camera("front")};
    f.pass();
    f.clock.advance(45s);
    f.pass();
    EXPECT_EQ(f.scans, 1) << c.label;
    EXPECT_TRUE(f.requests().empty()) << c.label;
    EXPECT_EQ(f.offline.size(), 1u) << c.label;
  }
}

// A host answering a Digest challenge and then 200 to anything would pass the helper's
// proof: only a device carrying the identity remembered when it was connected is sent.
TEST(CameraIPReconciler, OnlyTheRememberedDeviceFoundElsewhereIsACandidate) {
  Fixture f;
  ASSERT_TRUE(rememberConnectedDevice(*f.storeMu, f.state, identifiedDevice(1, "192.168.1.20")));
  ASSERT_TRUE(rememberConnectedDevice(*f.storeMu, f.state, identifiedDevice(2, "192.168.1.21")));
  Camera beforeIdentities = scannedDevice(3, "192.168.1.22");  // a file written before identities were kept
  ASSERT_TRUE(rememberConnectedDevice(*f.storeMu, f.state, beforeIdentities));
  ASSERT_TRUE(rememberConnectedDevice(*f.storeMu, f.state, identifiedDevice(4, "192.168.1.23")));

  Camera anyLogin = scannedDevice(9, "192.168.1.10");  // found by its RTSP port only
  Camera otherSerial = identifiedDevice(8, "192.168.1.11");
  Camera third = scannedDevice(3, "192.168.1.40");  // device 3's id, but no identity
  third.identity = "sadp:SN3";
  Camera stillThere = identifiedDevice(4, "192.168.1.23");
  // Device 2's serial repeated by another host: the scan takes it from both.
  std::vector<Camera> lan = {anyLogin, otherSerial, identifiedDevice(1, "192.168.1.35"), third, stillThere,
                             identifiedDevice(2, "192.168.1.36"), identifiedDevice(2, "192.168.1.9")};
  discovery::identifyAndSort(lan);
  const CameraIPReconciler plain(f.options());
  auto candidates = plain.prioritizeReconcileCandidates(lan);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].address, "192.168.1.35");
  EXPECT_EQ(candidates[0].rtspPort, 554);
  EXPECT_EQ(candidates[0].formerAddress, "192.168.1.20");

  // Nothing remembered carries an identity found elsewhere: no request, and the log says why.
  f.lan = {anyLogin, otherSerial, third};
  f.cameras = {camera("front")};
  f.pass();
  f.clock.advance(45s);
  auto lines = testing::linesLoggedBy([&] { f.pass(); });
  EXPECT_TRUE(f.requests().empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Offline cameras stay at their addresses"), std::string::npos) << lines[0];
}

TEST(CameraIPReconciler, CandidatesInScanOrderStopAtSixtyFour) {
  Fixture f;
  std::vector<Camera> lan;
  for (int i = 1; i <= 100; ++i) {
    lan.push_back(identifiedDevice(i, "10.0.0." + std::to_string(i)));
    ASSERT_TRUE(rememberConnectedDevice(*f.storeMu, f.state, identifiedDevice(i, "10.0.1." + std::to_string(i))));
  }
  f.lan = lan;
  f.cameras = {camera("front")};
  f.pass();
  f.clock.advance(45s);
  f.pass();
  auto sent = f.requests();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 64u);
  EXPECT_EQ(sent[0][0].address, "10.0.0.1");
  EXPECT_EQ(sent[0][0].formerAddress, "10.0.1.1");
  EXPECT_EQ(sent[0][63].address, "10.0.0.64");
  EXPECT_EQ(sent[0][63].formerAddress, "10.0.1.64");
  EXPECT_EQ(sent[0][0].rtspPort, 554);
}

TEST(CameraIPReconciler, OnlyPrivateIPv4AddressesBecomeCandidates) {
  Fixture f;
  const std::vector<Camera> lan = {
      identifiedDevice(1, "169.254.10.2"),      identifiedDevice(2, "192.168.1.30", 0),
      identifiedDevice(3, "8.8.8.8"),           identifiedDevice(4, "fd00::5"),
      identifiedDevice(5, "10.1.2.3", 8554),    identifiedDevice(6, "127.0.0.5"),
      identifiedDevice(7, "172.16.0.9", 70000), identifiedDevice(8, "not an address"),
      identifiedDevice(9, "172.31.255.1"),      identifiedDevice(10, "::ffff:192.168.1.9"),
  };
  for (int i = 1; i <= 10; ++i)
    ASSERT_TRUE(rememberConnectedDevice(*f.storeMu, f.state, identifiedDevice(i, "10.9.9." + std::to_string(i))));
  // A former address the helper cannot accept is not sent either.
  ASSERT_TRUE(rememberConnectedDevice(*f.storeMu, f.state, identifiedDevice(11, "169.254.7.7")));
  const CameraIPReconciler plain(f.options());
  auto candidates = plain.prioritizeReconcileCandidates(lan);
  EXPECT_EQ(addresses(candidates), (std::vector<std::string>{"192.168.1.30", "10.1.2.3", "172.31.255.1"}));
  EXPECT_EQ(candidates[0].rtspPort, 0) << "unknown port";
  EXPECT_EQ(candidates[1].rtspPort, 8554);
  EXPECT_TRUE(plain.prioritizeReconcileCandidates({identifiedDevice(11, "10.0.0.11")}).empty());

  // The seam tests use to let loopback stand-ins through.
  auto o = f.options();
  o.candidateAddress = [](const ip::Address& a) { return a.is4() && (a.isPrivate() || a.isLoopback()); };
  EXPECT_EQ(addresses(CameraIPReconciler(o).prioritizeReconcileCandidates(lan)),
            (std::vector<std::string>{"192.168.1.30", "10.1.2.3", "127.0.0.5", "172.31.255.1"}));

  // A damaged bound-devices file counts as none: nothing is remembered, nothing moves.
  { std::ofstream(f.state + "/" + std::string(discovery::BoundDevicesFile)) << "[{"; }
  EXPECT_TRUE(plain.prioritizeReconcileCandidates({identifiedDevice(1, "10.0.0.2")}).empty());
}

TEST(CameraIPReconciler, FirstPassAfterTwentySecondsThenEveryFortyFive) {
  Fixture f;
  const auto start = f.clock.now();
  std::vector<std::chrono::seconds> passes;
  int sleeps = 0;
  auto o = f.options();
  o.inventory = [&]() -> Result<std::vector<liveCamera>> {
    passes.push_back(std::chrono::duration_cast<std::chrono::seconds>(f.clock.now() - start));
    // The second pass runs long: 100 s, past two ticks.
    if (passes.size() == 2) f.clock.advance(100s);
    return std::vector<liveCamera>{};
  };
  o.sleepUntil = [&](const tasks::Context&, tasks::Clock::time_point until) {
    if (++sleeps > 6) return false;
    if (until > f.clock.now()) f.clock.advance(until - f.clock.now());
    return true;
  };
  CameraIPReconciler(o).run(tasks::Context());
  // 65 runs until 165: the ticks of 110 and 155 come as one, at once; then the grid again.
  EXPECT_EQ(passes, (std::vector<std::chrono::seconds>{20s, 65s, 165s, 200s, 245s, 290s}));
}

TEST(CameraIPReconciler, EndsWithItsContext) {
  Fixture f;
  auto [ctx, stop] = tasks::Context().withCancel();
  std::atomic<int> passes = 0;
  auto o = f.options();
  o.now = {};
  o.firstPass = 3600s;
  o.inventory = [&]() -> Result<std::vector<liveCamera>> {
    ++passes;
    return std::vector<liveCamera>{};
  };
  std::thread task([&, ctx = ctx] { CameraIPReconciler(o).run(ctx); });
  stop.request_stop();
  task.join();
  EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace vorn::backend
