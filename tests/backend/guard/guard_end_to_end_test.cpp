// Guard with real parts: the real `korvel-vorn record-camera` recording the RTSP camera
// stand-in into the seam's camera runtime directory, the real sampling loop and the real clip
// worker with ffmpeg. The test process runs in a private mount and network namespace of its
// own, so the recordings volume is a tmpfs of its own and the stand-in may come back with
// another picture on the same port.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backend/guard/guard_sampling.hpp"
#include "backend/guard/guard_store.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "support/missing.hpp"
#include "support/private_network.hpp"
#include "support/recorder_unit.hpp"
#include "support/rtsp_camera.hpp"
#include "support/temp_root.hpp"
#include "support/time_scale.hpp"
#include "support/time_zone.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using namespace std::chrono_literals;
using std::chrono::system_clock;

const std::string Refusal = vorn::testing::enterPrivateNetworkAndMounts();

// A tmpfs at `dir` of this mount namespace for the life of the object.
class Tmpfs {
 public:
  Tmpfs(std::string dir, const std::string& options) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0)
      failure_ = "mount tmpfs at " + dir_ + ": " + std::strerror(errno);
  }
  ~Tmpfs() {
    if (failure_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  const std::string& failure() const { return failure_; }

 private:
  std::string dir_;
  std::string failure_;
};

void linkProgram(const vorn::testing::TempRoot& root, std::string_view absolute) {
  fs::path at = root.path(absolute);
  fs::create_directories(at.parent_path());
  std::error_code ec;
  fs::create_symlink(std::string(absolute), at, ec);
}

// An object rule over the whole picture, all day every day, as sensitive and quick as a
// stored rule may be.
guardRule wholePictureRule() {
  guardRule r;
  r.id = std::string(26, 'E');
  r.camera = "front";
  r.name = "Whole picture";
  r.enabled = true;
  r.mode = "object";
  r.zone = {0, 0, 1, 1, {}};
  r.start = "0:00";
  r.end = "0:00";
  r.days = {0, 1, 2, 3, 4, 5, 6};
  r.threshold = 5;
  r.confirmSeconds = 2;
  r.cooldownSeconds = 30;
  r.retentionDays = 7;
  return r;
}

// ffmpeg decodes every frame of the file without an error.
bool decodes(const std::string& file) {
  auto out = process::Command(std::string(paths::Ffmpeg),
                              {"-nostdin", "-v", "error", "-i", file, "-map", "0:v:0", "-f", "null", "-"})
                 .stderrTo(process::Output::Capture)
                 .timeout(vorn::testing::scaled(30s))
                 .run(tasks::Context::background());
  return out && out->success() && out->err.empty();
}

class GuardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Refusal.empty()) VORN_SKIP_MISSING() << Refusal;
    for (auto p : {paths::Ffmpeg, paths::Ffprobe, paths::CaptionFont})
      if (::access(std::string(p).c_str(), R_OK) != 0) VORN_SKIP_MISSING() << p << " is not installed";
    if (::access("/usr/lib/x86_64-linux-gnu/girepository-1.0/GstRtspServer-1.0.typelib", R_OK) != 0 &&
        ::access("/usr/lib/aarch64-linux-gnu/girepository-1.0/GstRtspServer-1.0.typelib", R_OK) != 0)
      VORN_SKIP_MISSING() << "GStreamer's RTSP server is not installed";
    srv_ = std::make_unique<Tmpfs>("/srv", "size=1m");
    ASSERT_EQ(srv_->failure(), "");
    volume_ = std::make_unique<Tmpfs>(vorn::testing::RecordingsMount, "size=512m");
    ASSERT_EQ(volume_->failure(), "");
    fs::create_directories(vorn::testing::RecordingsMount + "/korvel-recordings");
    for (auto p : {paths::Ffmpeg, paths::Ffprobe, paths::CaptionFont}) linkProgram(root, p);
    fs::create_directories(state);
    // The recorder writes its previews and answers its socket where the seam looks for them.
    unit.env()["RUNTIME_DIRECTORY"] = runtime;
    fs::create_directories(runtime);
    ready_ = true;
  }
  void TearDown() override {
    loop.reset();
    if (unit.running()) {
      unit.signal(SIGTERM);
      unit.waitFor(10s);
    }
    if (monitor) monitor->clips.stop();
    if (second) second->stop();
    first.stop();
    volume_.reset();
    srv_.reset();
  }

  // Polls until `done`, never past the test's own deadline.
  bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto until = std::min(std::chrono::steady_clock::now() + vorn::testing::scaled(limit), deadline_);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }
  std::string status(const std::string& rule) {
    std::lock_guard lock(monitor->mu);
    auto it = monitor->runtime.find(rule);
    return it == monitor->runtime.end() ? std::string() : it->second.status;
  }
  std::optional<guardEvent> firstEvent() {
    std::lock_guard lock(monitor->mu);
    if (monitor->state.events.empty()) return std::nullopt;
    return monitor->state.events.front();
  }

  vorn::testing::ScopedTimeZone utc{"UTC"};
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  std::string state = root.dir().string() + "/state";
  std::string runtime = root.path(std::string(paths::CameraRuntimePrefix) + "front");
  // The moving ball changes about 1 % of the picture from frame to frame: still enough to arm.
  vorn::testing::RtspCamera first;
  std::unique_ptr<vorn::testing::RtspCamera> second;
  vorn::testing::RecorderUnit unit{VORN_EXECUTABLE};
  std::shared_ptr<guardMonitor> monitor;
  std::unique_ptr<guardSamplingLoop> loop;
  bool ready_ = false;

 private:
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + vorn::testing::scaled(100s);
  std::unique_ptr<Tmpfs> srv_;
  std::unique_ptr<Tmpfs> volume_;
};

// The camera arms on its moving ball, is replaced by colour bars on the same address, and the
// lasting change becomes an incident whose preview clip plays.
TEST_F(GuardEndToEnd, ARealRecordersPictureChangingBecomesAnIncidentWithAPlayableClip) {
  ASSERT_TRUE(ready_);
  ASSERT_TRUE(first.start()) << first.failure();
  unit.setAddress(first.url("/Streaming/channels/101"));
  ASSERT_TRUE(unit.start()) << unit.log();

  monitor = guardMonitor::open(sys, state);
  ASSERT_TRUE(monitor);
  const guardRule rule = wholePictureRule();
  ASSERT_TRUE(rule.valid());
  {
    std::lock_guard lock(monitor->mu);
    monitor->state.rules = {rule};
    ASSERT_TRUE(monitor->persist());
  }
  loop = std::make_unique<guardSamplingLoop>(guardSampler(monitor));
  loop->start([] { return system_clock::now(); });

  ASSERT_TRUE(within(60s, [&] { return status(rule.id) == "Armed"; })) << status(rule.id) << "\n" << unit.log();
  EXPECT_FALSE(firstEvent()) << "the ball alone is no incident";

  // Another picture on the same port; the recorder is started again as its unit would be.
  first.stop();
  unit.signal(SIGTERM);
  ASSERT_TRUE(unit.waitFor(20s)) << unit.log();
  vorn::testing::RtspCamera::Options bars;
  bars.pattern = "smpte";
  bars.port = first.port();
  second = std::make_unique<vorn::testing::RtspCamera>(bars);
  ASSERT_TRUE(second->start()) << second->failure();
  ASSERT_TRUE(unit.start()) << unit.log();

  ASSERT_TRUE(within(90s, [&] {
    auto e = firstEvent();
    return e && e->clipReady;
  })) << status(rule.id) << "\n"
      << unit.log();
  const guardEvent event = *firstEvent();
  EXPECT_EQ(event.rule, rule.id);
  EXPECT_EQ(event.camera, "front");
  EXPECT_TRUE(fs::exists(guardEventFile(monitor->directory, event.id, GuardPhotoSuffix)));
  const std::string clip = guardEventFile(monitor->directory, event.id, GuardClipSuffix);
  auto seconds = vorn::testing::clipSeconds(clip);
  ASSERT_TRUE(seconds) << clip << " does not probe";
  EXPECT_GT(*seconds, 0);
  EXPECT_TRUE(decodes(clip));
  {
    std::lock_guard lock(monitor->mu);
    EXPECT_EQ(monitor->state.events.size(), 1u);
  }
}

}  // namespace
}  // namespace vorn::backend
