/*
 * Runs the recorder against a test camera and a mounted volume and checks which clips, previews
 * and markers it leaves behind. Passes runs the chosen record call in a second thread while the
 * test body polls the clip folder and the live directory, then disturbs something: it stops the
 * pass or the camera, changes the clip length, or takes the volume away. Stopping joins that
 * thread, so the folder can be read afterwards without polling. The fixture's helpers check clip
 * names and streams, and several tests compare the total playing time with the wall time that
 * passed.
 */
#include "recorder/segment_recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <thread>

#include "recorder/clip_check.hpp"
#include "recorder/live_markers.hpp"
#include "recorder/live_profile.hpp"
#include "recorder/recordings_layout.hpp"
#include "recorder/storage_guard.hpp"
#include "recorder_fixture.hpp"
#include "support/rtsp_camera.hpp"

namespace vorn::recorder {
namespace {
using namespace testing;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// Ten "minutes" of the clip setting last 3 s here.
Timing shortTiming() {
  Timing t;
  t.clipMinute = 300ms;
  t.monitorInterval = 250ms;
  t.storageRecheck = 500ms;
  return t;
}

// The first 16 characters of a clip name, such as 20240101T001000Z, are a UTC time, hence timegm;
// mktime would shift the result by the machine's time zone.
WallTime stampTime(const std::string& clip) {
  std::tm tm{};
  EXPECT_NE(::strptime(clip.substr(0, 16).c_str(), "%Y%m%dT%H%M%SZ", &tm), nullptr) << clip;
  return Wall::from_time_t(::timegm(&tm));
}

// One recorder's passes in a thread of their own, as the recorder process runs them.
class Passes {
 public:
  template <class F>
  explicit Passes(F pass) {
    // The thread starts in the constructor body, once the members it uses are built. The pass is
    // copied into it, but what the pass refers to, such as the fixture, must outlive this object.
    thread_ = std::thread([this, pass] {
      auto ctx = tasks::Context::fromToken(stop_.get_token());
      while (!ctx.done()) {
        Status s = pass(ctx);
        // A pass cut short by stop() leaves no result, so results_ holds just the passes that
        // ended by themselves.
        if (ctx.done()) break;
        std::lock_guard g(mu_);
        results_.push_back(s.ok() ? "" : s.error().text());
        // An error ends the loop, and so does a clean return after once(); otherwise another pass
        // starts straight away.
        if (!s.ok() || once_) break;
      }
      // Set after the last result is stored, so a test that sees done() can read the full list.
      done_ = true;
    });
  }
  ~Passes() { stop(); }
  // The thread is already running when this is called, but the flag is read only after a pass
  // returns, so it has to be set before the first one does.
  void once() { once_ = true; }
  // A second call, such as the destructor's after an explicit stop, finds the thread already
  // joined and changes nothing.
  void stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  std::vector<std::string> results() {
    std::lock_guard g(mu_);
    return results_;
  }

 private:
  std::stop_source stop_;
  std::atomic<bool> done_{false};
  std::atomic<bool> once_{false};
  std::mutex mu_;
  std::vector<std::string> results_;
  std::thread thread_;
};

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_PRIVATE_MOUNTS();
    // 8 GiB is far above the 3 GiB of free space at which pruning begins, so no clip should be
    // pruned during these tests. A failed ASSERT here keeps the test body from running.
    ASSERT_TRUE(root.mountVolume("size=8g")) << root.volume().failure();
    ASSERT_TRUE(camera.start()) << camera.failure();
    source = camera.url("/Streaming/channels/101");
    root.setClipMinutes(10);
  }
  std::string clips() const { return root.cameraPath("front"); }
  // The segment being written after `published` clips holds video a player can reach.
  bool underway(size_t published) const {
    if (filesIn(clips(), ".mp4").size() < published) return false;
    for (const auto& p : filesIn(clips(), ".partial")) {
      // The last 14 characters are six digits and .partial. Numbers start at 0, so with one clip
      // published the segment wanted is 000001.
      if (p.substr(p.size() - 14, 6) != fmt::format("{:06d}", published)) continue;
      int fd = ::open((clips() + "/" + p).c_str(), O_RDONLY | O_CLOEXEC);
      // The file may have been published under its clip name between the listing and this open;
      // the caller polls, so it simply looks again.
      if (fd < 0) return false;
      bool plays = checkClipFile(fd).playable;
      ::close(fd);
      return plays;
    }
    return false;
  }
  Status recordOnce(const tasks::Context& ctx) {
    return record(ctx, env, "front", source, root.live(), std::chrono::nanoseconds(0), mainProfile(), false);
  }
  Status guardedPass(const tasks::Context& ctx) {
    return recordWithStorageGuard(ctx, env, "front", source, root.live(), std::chrono::nanoseconds(0), mainProfile(), false);
  }
  // Every clip is a stream copy of the camera's video: h264 only, 16:9, starting at zero.
  double checkClips(const std::vector<std::string>& names) {
    double total = 0;
    for (const auto& n : names) {
      auto j = probe(clips() + "/" + n);
      EXPECT_TRUE(j.is_object()) << n << " does not probe";
      // A clip that cannot be probed adds nothing to the total, which then falls short of the
      // expected time as well.
      if (!j.is_object()) continue;
      EXPECT_EQ(j["streams"].size(), 1u) << n;
      if (j["streams"].empty()) continue;
      const auto& s = j["streams"][0];
      EXPECT_EQ(s.value("codec_type", ""), "video") << n;
      EXPECT_EQ(s.value("codec_name", ""), "h264") << n;
      EXPECT_EQ(s.value("display_aspect_ratio", ""), "16:9") << n;
      // The fallback of 9 makes a missing start_time fail the bound.
      EXPECT_LT(std::stod(s.value("start_time", "9")), 0.25) << n;  // the first packet may sit a frame in
      total += probeDuration(j);
    }
    return total;
  }
  // Sequence numbers 000000, 000001, ... of one capture identifier.
  void checkNames(const std::vector<std::string>& names) {
    ASSERT_FALSE(names.empty());
    // A name is a 16-character stamp, a dash, a 26-character identifier and then -C-000000.mp4, so
    // the identifier begins at 17. The list must be in recording order, since position i is
    // compared with number i. A failed ASSERT above leaves only this helper; the calling test goes
    // on.
    std::string id = names[0].substr(17, 26);
    for (size_t i = 0; i < names.size(); i++) {
      EXPECT_TRUE(completedClip().fullMatch(names[i])) << names[i];
      EXPECT_EQ(names[i].substr(17), fmt::format("{}-C-{:06d}.mp4", id, i));
    }
  }

  RecorderRoot root;
  vorn::testing::RtspCamera camera;
  // Built from root.sys(), so root has to be declared first. A test that changes the timing does
  // so before it starts Passes, whose thread uses env.
  Environment env{root.sys(), shortTiming()};
  std::string source;
};

TEST_F(Recording, CaptureThenStopPublishesEverySegment) {
  LogLines logs;
  auto started = Wall::now();
  Passes passes([this](const tasks::Context& ctx) { return recordOnce(ctx); });
  passes.once();
  ASSERT_TRUE(eventually(10s, [&] { return root.liveHas(RecordingMarker) && root.liveHas("latest.jpg"); }))
      << "no heartbeat or preview";
  auto beat = root.liveTime(RecordingMarker);
  ASSERT_TRUE(eventually(3s, [&] { return root.liveTime(RecordingMarker) > beat; })) << "the heartbeat stands still";
  // One published clip plus a playable segment 000001 give the two clips asserted after the stop.
  ASSERT_TRUE(eventually(15s, [&] { return underway(1); })) << "no second clip under way";
  passes.stop();
  auto stopped = Wall::now();

  EXPECT_TRUE(filesIn(clips(), ".partial").empty());
  EXPECT_FALSE(root.liveHas(RecordingMarker));
  auto names = filesIn(clips(), ".mp4");
  ASSERT_GE(names.size(), 2u);
  checkNames(names);
  double recorded = std::chrono::duration<double>(stopped - started).count();
  // The two seconds allow for connecting to the camera, as the clock starts before the first
  // packet arrives.
  EXPECT_NEAR(checkClips(names), recorded, 2.0);
  EXPECT_LE(std::chrono::abs(stampTime(names[0]) - started), 3s) << names[0];
  EXPECT_EQ(logs.count("Saved completed clip for front"), int(names.size()));
}

TEST_F(Recording, CameraGoingAwayPublishesTheSegmentInProgress) {
  auto started = Wall::now();
  Passes passes([this](const tasks::Context& ctx) { return recordOnce(ctx); });
  ASSERT_TRUE(eventually(15s, [&] { return underway(1); })) << "no second clip under way";
  camera.stop();
  auto gone = Wall::now();
  ASSERT_TRUE(eventually(15s, [&] { return passes.done(); })) << "record did not end with the camera";

  // There is no once() here: the error itself ends the loop, while a clean return would have
  // started another pass.
  auto results = passes.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0] == "camera stream ended" || results[0].rfind("camera stream stopped: ", 0) == 0) << results[0];
  EXPECT_TRUE(filesIn(clips(), ".partial").empty());
  auto names = filesIn(clips(), ".mp4");
  // 000000 was published before the camera stopped and 000001 was being written, so losing the
  // segment in progress would leave only one clip.
  ASSERT_EQ(names.size(), 2u);
  checkNames(names);
  EXPECT_NEAR(checkClips(names), std::chrono::duration<double>(gone - started).count(), 2.0);
}

TEST_F(Recording, ClipLengthChangeLosesNoFootage) {
  LogLines logs;
  auto started = Wall::now();
  Passes passes([this](const tasks::Context& ctx) { return recordOnce(ctx); });
  // A length change is a clean return, so without this a second pass would start and done() would
  // stay false.
  passes.once();
  ASSERT_TRUE(eventually(15s, [&] { return underway(1); })) << "no second clip under way";
  root.setClipMinutes(20);
  ASSERT_TRUE(eventually(15s, [&] { return passes.done(); })) << "the new length did not end the capture";
  auto ended = Wall::now();

  ASSERT_EQ(passes.results(), std::vector<std::string>{""}) << "a length change ends record without error";
  EXPECT_TRUE(logs.contains("Recording clip duration changed from 10 to 20 minutes for front; restarting recorder"))
      << logs.all();
  EXPECT_TRUE(filesIn(clips(), ".partial").empty()) << "the segment in progress was left unpublished";
  auto names = filesIn(clips(), ".mp4");
  ASSERT_GE(names.size(), 2u);
  checkNames(names);
  EXPECT_NEAR(checkClips(names), std::chrono::duration<double>(ended - started).count(), 2.0);
  // What the stop cut off after the clip that saw the change is dropped when that short.
  for (const auto& n : names) EXPECT_GE(probeDuration(probe(clips() + "/" + n)), 1.0) << n;
}

TEST_F(Recording, UnmountPausesWithPreviewAndAFreshMountResumes) {
  LogLines logs;
  // 10 s clips: the monitor's pause, not a clip's end, is what stops the capture, with the
  // margin a loaded machine needs.
  env.timing.clipMinute = 1s;
  Passes passes([this](const tasks::Context& ctx) { return guardedPass(ctx); });
  ASSERT_TRUE(eventually(15s, [&] { return !filesIn(clips(), ".partial").empty(); }));
  // Partial names begin with the 8 characters of capture-, so the identifier starts at 8 and not
  // at 17 as in a published clip.
  std::string firstID = filesIn(clips(), ".partial")[0].substr(8, 26);

  ASSERT_TRUE(root.volume().unmount(true));  // the disk is pulled
  auto pulled = Clock::now();
  ASSERT_TRUE(eventually(15s, [&] { return root.liveHas(StorageBlockedMarker); }));
  // 250 ms + 6 s is 6.25 s, which is less than one 10 s clip.
  EXPECT_LT(Clock::now() - pulled, env.timing.monitorInterval + 6s);
  EXPECT_TRUE(eventually(10s, [&] {
    return logs.contains("Recording paused for front: recording volume was disconnected or replaced");
  })) << logs.all();

  // The preview goes on, and the pause marker is refreshed while the volume is away.
  auto image = root.liveTime("latest.jpg");
  auto marker = root.liveTime(StorageBlockedMarker);
  EXPECT_TRUE(eventually(15s, [&] { return root.liveTime("latest.jpg") > image; })) << "preview stopped in the pause";
  EXPECT_TRUE(eventually(15s, [&] { return root.liveTime(StorageBlockedMarker) > marker; })) << "marker not refreshed";
  // With the volume gone, this path leads to the disk under the mount point, where a camera folder
  // would mean footage written to the wrong place.
  EXPECT_FALSE(fs::exists(clips())) << "a pause writes nothing to the disk underneath";

  ASSERT_TRUE(root.mountVolume("size=8g"));
  ASSERT_TRUE(eventually(15s, [&] { return !filesIn(clips(), ".partial").empty(); })) << "recording did not resume";
  EXPECT_NE(filesIn(clips(), ".partial")[0].substr(8, 26), firstID) << "a resumed capture has a new identifier";
  EXPECT_TRUE(eventually(10s, [&] { return !root.liveHas(StorageBlockedMarker); }));
  passes.stop();
  for (const auto& r : passes.results()) EXPECT_EQ(r, "") << "only storage pauses may end these passes";
}

TEST_F(Recording, ReadOnlyVolumePausesUntilWritableAgain) {
  LogLines logs;
  fs::create_directories(clips());  // the camera has recorded here before
  ASSERT_TRUE(root.volume().remountReadOnly());
  Passes passes([this](const tasks::Context& ctx) { return guardedPass(ctx); });
  ASSERT_TRUE(eventually(5s, [&] { return logs.contains("Recording paused for front: recording volume is read-only"); }))
      << logs.all();
  EXPECT_TRUE(root.liveHas(StorageBlockedMarker));
  EXPECT_TRUE(eventually(10s, [&] { return root.liveHas("latest.jpg"); })) << "no preview during the pause";

  ASSERT_TRUE(root.volume().remount("rw,size=8g"));
  ASSERT_TRUE(eventually(15s, [&] { return !filesIn(clips(), ".partial").empty(); })) << "recording did not resume";
  passes.stop();
}

TEST_F(Recording, DirectModeRecordsWithoutPreviewImage) {
  Passes passes([this](const tasks::Context& ctx) {
    return record(ctx, env, "front", source, root.live(), std::chrono::nanoseconds(0), mainProfile(), true);
  });
  passes.once();
  ASSERT_TRUE(eventually(15s, [&] { return !filesIn(clips(), ".mp4").empty(); }))
      << ::testing::PrintToString(passes.results());
  passes.stop();
  // A whole clip of about 3 s has been published by now, so a preview would have had time to
  // appear.
  EXPECT_FALSE(root.liveHas("latest.jpg"));
  EXPECT_TRUE(filesIn(clips(), ".partial").empty());
  checkClips(filesIn(clips(), ".mp4"));
}

}  // namespace
}  // namespace vorn::recorder
