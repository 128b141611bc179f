// The real AI stage inside Guard's sampling: the fake add-on programs at their paths decide
// whether a confirmed change becomes an incident and what the incident says it saw.
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/ai/ai_stage.hpp"
#include "backend/guard/guard_sampling.hpp"
#include "backend/guard/guard_test_frames.hpp"
#include "backend/live_fixture.hpp"
#include "backend/users/addon_installer.hpp"
#include "platform/paths.hpp"
#include "support/time_zone.hpp"

namespace vorn::backend {
namespace {

using namespace live_testing;
using namespace guard_testing;
using std::chrono::system_clock;
using vorn::testing::FakeProgram;
namespace paths = platform::paths;

const std::string Still = flatLuma(100);
// The left half of the picture brighter.
const std::string Moved = withBlock(Still, 0, 0, 80, 90, 200);

struct Sampling {
  vorn::testing::ScopedTimeZone utc{"UTC"};
  RuntimeFixture f;
  std::string dir = f.camera("front");
  PreviewSocket socket{dir + "/preview.sock"};
  AddonInstaller installer{AddonSettings{.sys = &f.sys, .stateDirectory = f.stateDir}};
  std::unique_ptr<aiStage> stage;
  std::shared_ptr<guardMonitor> monitor;
  std::unique_ptr<guardSampler> sampler;
  system_clock::time_point t = system_clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}) + 12h;
  std::string still = lumaJpeg(Still), moved = lumaJpeg(Moved);

  Sampling() {
    f.fixClock();
    f.root.write(paths::BaseModelShared, "model");
    installer.writeState("lpr", "installed");
    stage = std::make_unique<aiStage>(aiSettings{.sys = &f.sys, .stateDirectory = f.stateDir, .addons = InstalledAddons(installer)});
    monitor = guardMonitor::open(f.sys, f.stateDir);
    EXPECT_TRUE(monitor);
    guardRule r;
    r.id = std::string(26, 'R');
    r.camera = "front";
    r.name = "Drive";
    r.enabled = true;
    r.mode = "motion";
    r.zone = {0, 0, 0.5, 1, {}};
    r.start = "0:00";
    r.end = "0:00";
    r.days = {0, 1, 2, 3, 4, 5, 6};
    r.threshold = 20;
    r.confirmSeconds = 0;
    r.cooldownSeconds = 1;
    r.retentionDays = 9;
    monitor->state.rules = {r};
    guardSamplerOptions o;
    o.offerClip = [](guardClip) { return true; };
    o.ai = stage.get();
    sampler = std::make_unique<guardSampler>(monitor, o);
    for (int i = 0; i < 8; ++i) pass(still);
  }
  void pass(const std::string& jpeg) {
    t += 500ms;
    f.now = t;
    const std::string path = dir + "/latest-sub.jpg";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << jpeg;
    RuntimeFixture::setAge(path, 1s, t);
    sampler->sample(t);
    char buf[64];
    while (::recv(socket.fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  // A change, then stillness again past the cooldown.
  void disturb() {
    pass(moved);
    pass(still);
    t += 2s;
    pass(still);
  }
  std::vector<guardEvent> events() {
    std::lock_guard lock(monitor->mu);
    return monitor->state.events;
  }
  std::string status() {
    std::lock_guard lock(monitor->mu);
    return monitor->runtime[std::string(26, 'R')].status;
  }
};

TEST(AIGuard, TheDetectorDecidesAndTheIncidentSaysWhatWasSeen) {
  Sampling s;
  ASSERT_EQ(s.status(), "Armed");

  // Only a bicycle: the change is filtered.
  FakeProgram detector(s.f.root, paths::OnnxDetect,
                       "cat > /dev/null; echo '[{\"label\":\"bicycle\",\"confidence\":0.9,\"x1\":0.1,\"y1\":0.1,\"x2\":0.4,\"y2\":0.9}]'");
  s.pass(s.moved);
  EXPECT_EQ(s.status(), "Armed (AI filtered)");
  EXPECT_TRUE(s.events().empty());
  s.pass(s.still);
  s.t += 2s;
  s.pass(s.still);

  // A car in the zone: an incident with its label and plate, and one AI event row.
  FakeProgram lpr(s.f.root, paths::OnnxLPR, "cat > /dev/null; echo ' kv 42 '");
  detector.setBody("cat > /dev/null; echo '[{\"label\":\" Car \",\"confidence\":0.8,\"x1\":0.1,\"y1\":0.1,\"x2\":0.4,\"y2\":0.9}]'");
  s.pass(s.moved);
  EXPECT_EQ(s.status(), "Alert recorded");
  auto events = s.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "car");
  EXPECT_EQ(events[0].plate, "KV 42");
  ASSERT_NE(s.stage->store(), nullptr);
  auto rows = s.stage->store()->query("front", "", "", 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, events[0].id);
  EXPECT_EQ(rows[0].plate, "KV 42");
  EXPECT_EQ(rows[0].retentionDays, 9);
  EXPECT_EQ(rows[0].confidence, 0.8);
  s.pass(s.still);
  s.t += 2s;
  s.pass(s.still);

  // A detector that fails never holds an alert back, and adds no AI data.
  detector.setBody("cat > /dev/null; echo garbage");
  s.pass(s.moved);
  events = s.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].label, "");
  EXPECT_EQ(s.stage->store()->query("", "", "", 10).size(), 1u);
}

}  // namespace
}  // namespace vorn::backend
