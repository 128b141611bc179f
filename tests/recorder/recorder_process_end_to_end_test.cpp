// The real `korvel-vorn record-camera` as its unit starts it: the unit's environment set by
// the test, a tmpfs at the real recordings path and the camera stand-in on loopback. The
// whole test process runs in a private mount and network namespace of its own, so the
// recordings volume, the DVR's port 80 and everything on loopback are the test's alone.
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process/command.hpp"
#include "recorder_fixture.hpp"
#include "support/image_size.hpp"
#include "support/isapi_standin.hpp"
#include "support/media_server_standin.hpp"
#include "support/rtsp_camera.hpp"
#include "support/private_network.hpp"
#include "support/recorder_unit.hpp"
#include "support/temp_root.hpp"
#include "support/time_scale.hpp"
#include "support/missing.hpp"

namespace vorn::recorder {
namespace {
using namespace std::chrono_literals;
using recorder::testing::eventually;
using recorder::testing::filesIn;
namespace fs = std::filesystem;

const std::string Refusal = vorn::testing::enterPrivateNetworkAndMounts();

const std::string Recordings = vorn::testing::RecordingsMount;
const std::string CameraDir = vorn::testing::FrontClips;

fs::file_time_type mtime(const std::string& path) {
  std::error_code ec;
  return fs::last_write_time(path, ec);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class RecordCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Refusal.empty()) VORN_SKIP_MISSING() << Refusal;
    // /srv of this namespace only, then the recordings volume as a mount point of its own.
    srv_ = std::make_unique<vorn::testing::Tmpfs>("/srv", "size=1m");
    ASSERT_EQ(srv_->failure(), "");
    volume_ = std::make_unique<vorn::testing::Tmpfs>(Recordings, "size=4g");
    ASSERT_EQ(volume_->failure(), "");
    fs::create_directories(Recordings + "/korvel-recordings");
    ASSERT_TRUE(camera.start()) << camera.failure();
    unit.setAddress(camera.url("/Streaming/channels/101"));
  }
  // Polls as `eventually` does, but never past the test's own deadline: its waits together
  // stay within the time ctest gives one test.
  bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return eventually(std::max(std::chrono::milliseconds(0), std::min(limit, left / vorn::testing::timeScale())), done);
  }
  std::chrono::seconds left(std::chrono::seconds limit) const {
    auto l = std::chrono::duration_cast<std::chrono::seconds>(deadline_ - std::chrono::steady_clock::now());
    return std::max(std::chrono::seconds(1), std::min(limit, l));
  }
  bool start() {
    started_ = std::chrono::steady_clock::now();
    return unit.start();
  }
  // Seconds since the last start(): no clip holds more.
  double recorded() const { return since(started_); }
  // Waits until the running capture's partial file plays for more than `seconds` and returns
  // its length then: footage known to be on the volume, however long connecting to the camera
  // and starting ffmpeg took.
  double writtenPast(double seconds) {
    double got = 0;
    within(30s, [&] {
      auto partial = filesIn(CameraDir, ".partial");
      if (partial.size() != 1) return false;
      if (auto s = vorn::testing::clipSeconds(CameraDir + "/" + partial[0])) got = *s;
      return got > seconds;
    });
    return got;
  }
  vorn::testing::Tmpfs& volume() { return *volume_; }
  // Free space of the recordings volume set to `free` bytes, whatever it holds: the
  // same to every reader as other data filling it.
  bool leaveFree(uint64_t free) {
    struct statfs st;
    if (::statfs(Recordings.c_str(), &st) != 0) return false;
    uint64_t used = uint64_t(st.f_bsize) * (st.f_blocks - st.f_bfree);
    return volume_->remount("size=" + std::to_string(used + free));
  }
  // Every published clip plays; their lengths summed.
  double playableFootage() {
    auto f = vorn::testing::footageIn(CameraDir);
    EXPECT_EQ(f.rejected, 0) << "a published clip does not play";
    return f.seconds;
  }
  void TearDown() override {
    camera.stop();
    volume_.reset();
    srv_.reset();
  }

  std::vector<std::string> clips() const { return filesIn(CameraDir, ".mp4"); }
  // Waits for the heartbeat, then for it to move on.
  bool heartbeatAdvances() {
    if (!within(20s, [&] { return unit.liveHas("recording"); })) return false;
    auto first = mtime(unit.livePath("recording"));
    return within(10s, [&] { return mtime(unit.livePath("recording")) > first; });
  }
  bool previewAdvances(std::string_view file) {
    if (!within(20s, [&] { return unit.liveHas(file); })) return false;
    auto first = mtime(unit.livePath(file));
    return within(5s, [&] { return mtime(unit.livePath(file)) > first; });
  }
  // ffprobe's width of the newest clip, 0 when it does not read.
  int clipWidth(const std::string& clip) {
    auto j = recorder::testing::probe(CameraDir + "/" + clip);
    if (!j.is_object() || !j.contains("streams") || j["streams"].empty()) return 0;
    EXPECT_EQ(j["streams"][0].value("codec_name", ""), "h264");
    return vorn::testing::ImageSize(CameraDir + "/" + clip).first;
  }

  // A camera-like bitrate: ffmpeg's MP4 muxer writes the segment in large steps, and the
  // heartbeat follows the file's growth.
  static vorn::testing::RtspCamera::Options cameraOptions() {
    vorn::testing::RtspCamera::Options o;
    o.pattern = "snow";
    return o;
  }
  vorn::testing::RtspCamera camera{cameraOptions()};
  vorn::testing::RecorderUnit unit{VORN_EXECUTABLE};

 private:
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + vorn::testing::scaled(100s);
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<vorn::testing::Tmpfs> srv_;
  std::unique_ptr<vorn::testing::Tmpfs> volume_;
};

TEST_F(RecordCamera, RecordsPreviewsAndStopsCleanlyOnSigterm) {
  ASSERT_TRUE(start()) << unit.log();
  EXPECT_TRUE(previewAdvances("latest.jpg"));
  EXPECT_TRUE(previewAdvances("latest-sub.jpg"));
  // Both previews are 16:9 at their profile's width limit, which the stand-in's 640x360
  // main and 320x180 sub streams stay within.
  EXPECT_EQ(vorn::testing::ImageSize(unit.livePath("latest.jpg")), std::make_pair(640, 360));
  EXPECT_EQ(vorn::testing::ImageSize(unit.livePath("latest-sub.jpg")), std::make_pair(320, 180));
  EXPECT_EQ(readText(unit.livePath("device.json")), R"({"address":"127.0.0.1","vendor":"Hikvision","channel":1})");
  EXPECT_TRUE(heartbeatAdvances());
  EXPECT_TRUE(clips().empty());

  auto t0 = std::chrono::steady_clock::now();
  unit.signal(SIGTERM);
  auto out = unit.waitFor(10s);
  ASSERT_TRUE(out) << unit.log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, vorn::testing::scaled(6s));
  EXPECT_TRUE(out->exited);
  EXPECT_EQ(out->exitCode, 0) << unit.log();
  auto got = clips();
  ASSERT_EQ(got.size(), 1u) << unit.log();
  EXPECT_EQ(clipWidth(got[0]), 640);
  EXPECT_TRUE(filesIn(CameraDir, ".partial").empty());
  EXPECT_FALSE(unit.liveHas("recording"));
}

TEST_F(RecordCamera, LosingTheCameraPublishesTheLastSegmentAndExitsOne) {
  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  camera.stop();
  auto out = unit.waitFor(30s);
  ASSERT_TRUE(out) << unit.log();
  EXPECT_TRUE(out->exited);
  EXPECT_EQ(out->exitCode, 1);
  const bool sentence = unit.log().find("camera stream ended") != std::string::npos ||
                        unit.log().find("camera stream stopped: exit status") != std::string::npos;
  EXPECT_TRUE(sentence) << unit.log();
  EXPECT_EQ(clips().size(), 1u) << unit.log();
  EXPECT_FALSE(unit.liveHas("recording"));
}

TEST_F(RecordCamera, WindowEdgeStopsRecordingWhilePreviewsGoOn) {
  // A zone whose clock shows hh:mm:42 right now, and a window that closes at the next
  // minute: the edge comes about 18 s from now, whatever the real time.
  std::time_t now = std::time(nullptr);
  int shift = (42 - int(now % 60) + 60) % 60;
  unit.env()["TZ"] = fmt::format("VRN-0:00:{:02d}", shift);
  std::time_t local = now + shift;
  std::tm tm{};
  ::gmtime_r(&local, &tm);
  int minute = tm.tm_hour * 60 + tm.tm_min;
  int next = (minute + 1) % 1440;
  unit.env()["VORN_RECORD_WINDOW"] = fmt::format("{:02d}:{:02d}-{:02d}:{:02d}", minute / 60, minute % 60, next / 60, next % 60);
  const auto edge = std::chrono::system_clock::from_time_t(now + (60 - 42));

  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  ASSERT_LT(std::chrono::system_clock::now(), edge) << "started too slowly to see the edge";
  ASSERT_TRUE(within(30s, [&] { return !unit.liveHas("recording"); }));
  auto stopped = std::chrono::system_clock::now();
  EXPECT_LT(stopped - edge, vorn::testing::scaled(2500ms));  // a 1-second ticker, then the capture's own end
  EXPECT_GE(stopped - edge, -500ms);
  // The clip of the window is published, and the preview goes on outside it.
  EXPECT_TRUE(within(6s, [&] { return clips().size() == 1; }));
  EXPECT_TRUE(previewAdvances("latest.jpg"));
  EXPECT_FALSE(unit.liveHas("recording"));
  EXPECT_EQ(clips().size(), 1u);

  unit.signal(SIGTERM);
  auto out = unit.waitFor(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0) << unit.log();
}

TEST_F(RecordCamera, DvrVideoLossPausesRecordingAndItsReturnResumes) {
  vorn::testing::IsapiStandin::Options o;
  o.listen = "127.0.0.1:80";  // the DVR's port, free in this network namespace
  vorn::testing::IsapiStandin dvr(o);
  ASSERT_TRUE(dvr.start()) << dvr.failure();
  dvr.setResDesc(1, "NO VIDEO");

  ASSERT_TRUE(start()) << unit.log();
  // Polls every 10 s: the third lost answer comes about 20 s after the first.
  ASSERT_TRUE(within(35s, [&] { return unit.liveHas("video-loss"); })) << unit.log();
  EXPECT_TRUE(within(3s, [&] { return !unit.liveHas("recording"); }));
  EXPECT_GE(dvr.answered(), 3);
  EXPECT_TRUE(previewAdvances("latest.jpg"));
  EXPECT_EQ(clips().size(), 1u) << "the recording before the loss is published";

  dvr.setResDesc(1, "2560*1440P20");
  ASSERT_TRUE(within(25s, [&] { return !unit.liveHas("video-loss"); })) << unit.log();
  EXPECT_TRUE(heartbeatAdvances());

  unit.signal(SIGTERM);
  auto out = unit.waitFor(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0);
  EXPECT_NE(unit.log().find("DVR reports video loss; recording paused until the input returns"), std::string::npos);
  EXPECT_NE(unit.log().find("DVR video input returned; recording resumed"), std::string::npos);
  EXPECT_EQ(clips().size(), 2u);
}

class RecordThroughMediaServer : public RecordCamera {
 protected:
  void SetUp() override {
    RecordCamera::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The re-streams: a second stand-in without login serving the stream names, at a
    // smaller size than the camera so the clips tell which one was read.
    vorn::testing::RtspCamera::Options o;
    o.password = "";
    o.paths = {"/front_main", "/front_sub"};
    o.pattern = "snow";
    o.width = 320;
    o.height = 180;
    restream = std::make_unique<vorn::testing::RtspCamera>(o);
    ASSERT_TRUE(restream->start()) << restream->failure();
    ASSERT_TRUE(media.start()) << media.failure();
    unit.env()["VORN_GO2RTC_URL"] = media.url() + "/";
    unit.env()["VORN_GO2RTC_RTSP"] = "127.0.0.1:" + std::to_string(restream->port());
  }
  std::unique_ptr<vorn::testing::RtspCamera> restream;
  vorn::testing::MediaServerStandin media{200};
};

TEST_F(RecordThroughMediaServer, RegisteredStreamsAreReadAndRemovedOnStop) {
  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  EXPECT_TRUE(previewAdvances("latest.jpg"));
  EXPECT_EQ(vorn::testing::ImageSize(unit.livePath("latest.jpg")), std::make_pair(320, 180));
  auto calls = media.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].name, "front_main");
  EXPECT_EQ(calls[0].src, camera.url("/Streaming/channels/101"));
  EXPECT_EQ(calls[1].name, "front_sub");
  EXPECT_EQ(calls[1].src, camera.url("/Streaming/channels/102"));

  unit.signal(SIGTERM);
  auto out = unit.waitFor(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0) << unit.log();
  calls = media.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].method, "DELETE");
  EXPECT_EQ(calls[2].src, "front_main");
  EXPECT_EQ(calls[3].method, "DELETE");
  EXPECT_EQ(calls[3].src, "front_sub");
  auto got = clips();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(clipWidth(got[0]), 320);
}

TEST_F(RecordThroughMediaServer, ErrorStatusMeansRecordingDirectly) {
  media.setStatus(500);
  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  EXPECT_TRUE(previewAdvances("latest.jpg"));
  EXPECT_EQ(vorn::testing::ImageSize(unit.livePath("latest.jpg")), std::make_pair(640, 360));
  unit.signal(SIGTERM);
  auto out = unit.waitFor(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0) << unit.log();
  auto calls = media.calls();
  ASSERT_EQ(calls.size(), 1u) << "no sub stream and nothing to remove";
  EXPECT_EQ(calls[0].name, "front_main");
  auto got = clips();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(clipWidth(got[0]), 640);
}

// What is written is fragmented MP4: ffprobe reads it as the camera's H.264 in 16:9, and
// chromium plays it with a plain <video src>, as the library's player would.
TEST_F(RecordCamera, PublishedClipsAreFragmentedAndPlayInChromium) {
  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  ASSERT_TRUE(within(20s, [&] { return recorded() > 4; }));
  unit.signal(SIGTERM);
  auto out = unit.waitFor(10s);
  ASSERT_TRUE(out && out->exitCode == 0) << unit.log();
  auto got = clips();
  ASSERT_EQ(got.size(), 1u);
  const std::string clip = CameraDir + "/" + got[0];
  auto tags = process::Command("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                                    "format_tags=major_brand:stream=codec_name,display_aspect_ratio",
                                                    "-of", "default=nw=1", clip})
                  .timeout(20s)
                  .run(tasks::Context::background());
  ASSERT_TRUE(tags && tags->success());
  EXPECT_EQ(tags->out, "codec_name=h264\ndisplay_aspect_ratio=16:9\nTAG:major_brand=iso5\n");
  // A frame from inside it, as a thumbnail is taken: the seek finds its fragments.
  const std::string thumb = CameraDir + "/../thumb.jpg";
  auto frame = process::Command("/usr/bin/ffmpeg", {"-v", "error", "-ss", "2", "-i", clip, "-frames:v", "1", "-f",
                                                    "image2", thumb})
                   .timeout(20s)
                   .run(tasks::Context::background());
  ASSERT_TRUE(frame && frame->success()) << (frame ? frame->err : frame.error().text());
  EXPECT_EQ(vorn::testing::ImageSize(thumb), std::make_pair(640, 360));

  const std::string node = "/usr/bin/node";
  if (!fs::exists(node)) GTEST_SKIP() << "node is not installed: no browser playback";
  fs::create_directories(std::string(VORN_SOURCE_DIR) + "/test-artifacts");
  auto play = process::Command(node, {std::string(VORN_SOURCE_DIR) + "/tests/support/play_video.mjs", clip,
                                      std::string(VORN_SOURCE_DIR) + "/test-artifacts/recorder-fragmented-clip.png"})
                  .env("PATH", "/usr/bin:/bin")
                  .timeout(60s)
                  .run(tasks::Context::background());
  ASSERT_TRUE(play && play->success()) << (play ? play->out + play->err : play.error().text());
  auto j = nlohmann::json::parse(play->out, nullptr, false);
  ASSERT_TRUE(j.is_object() && j.value("ok", false)) << play->out;
  EXPECT_EQ(j.value("width", 0), 640);
  EXPECT_EQ(j.value("height", 0), 360);
  EXPECT_NEAR(j.value("duration", 0.0), *vorn::testing::clipSeconds(clip), 0.3);
  EXPECT_GE(j.value("currentTime", 0.0), 0.9);
}

// A camera that freezes with its connection open keeps ffmpeg waiting for its 8 s input
// time-out; a stop then still gets the segment closed and published.
TEST_F(RecordCamera, StopDuringACameraStallKeepsTheSegment) {
  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  const double before = writtenPast(5);
  ASSERT_GT(before, 5) << unit.log();
  camera.freeze();
  unit.signal(SIGTERM);
  auto out = unit.waitFor(20s);
  camera.thaw();
  ASSERT_TRUE(out) << unit.log();
  EXPECT_EQ(out->exitCode, 0) << unit.log();
  auto got = clips();
  ASSERT_EQ(got.size(), 1u) << unit.log();
  // All that was written before the freeze, but for a last fragment still being written then.
  EXPECT_GT(playableFootage(), before - 1.1);
  EXPECT_TRUE(filesIn(CameraDir, ".partial").empty());
  // ffmpeg closed and listed it itself: it was not killed before its time-out.
  EXPECT_NE(unit.log().find("Saved completed clip for front"), std::string::npos) << unit.log();
  EXPECT_EQ(unit.log().find("Saved left recording"), std::string::npos) << unit.log();
}

// kill -9 of the recorder: its ffmpeg children die with it, and the next start publishes
// what the killed capture wrote, under its own times; it then runs one capture only.
TEST_F(RecordCamera, KilledRecorderLeavesNoChildrenAndItsSegmentIsRecovered) {
  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  const double before = writtenPast(6);
  ASSERT_GT(before, 6) << unit.log();
  ASSERT_EQ(unit.recordingChildren().size(), 1u);
  const double killedAt = recorded();
  unit.signal(SIGKILL);
  (void)unit.waitFor(10s);
  EXPECT_TRUE(within(5s, [&] { return unit.children().empty(); })) << "children outlive the recorder";
  auto image = mtime(unit.livePath("latest.jpg"));
  EXPECT_FALSE(within(1500ms, [&] { return mtime(unit.livePath("latest.jpg")) > image; }))
      << "the preview goes on without its recorder";
  ASSERT_TRUE(clips().empty());
  ASSERT_EQ(filesIn(CameraDir, ".partial").size(), 1u);

  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(within(20s, [&] { return clips().size() == 1; })) << unit.log();
  ASSERT_TRUE(heartbeatAdvances());
  EXPECT_EQ(unit.recordingChildren().size(), 1u) << "one capture, none of the earlier run";
  const double recovered = playableFootage();
  EXPECT_GT(recovered, before - 1.1) << "more than the last fragment of what was written lost";
  EXPECT_LE(recovered, killedAt + 0.5);
  unit.signal(SIGTERM);
  auto out = unit.waitFor(10s);
  ASSERT_TRUE(out);
  EXPECT_NE(out->out.find("Saved left recording capture-"), std::string::npos) << out->out;
  EXPECT_EQ(clips().size(), 2u);
  playableFootage();
}

// A power cut: kill -9 of the recorder and its ffmpeg, and the disk as it stood at that
// moment, a copy of the volume's image taken without a sync. What the kernel had not yet
// written back is gone from the copy; the segment in progress is flushed as it grows, so
// a recorder started on the copy recovers the footage up to seconds before the cut, dated
// from when it began.
TEST_F(RecordCamera, PowerCutCostsSecondsOfFootage) {
  const std::string image = (fs::temp_directory_path() / fmt::format("i35-cut-{}.img", ::getpid())).string();
  auto ext4 = std::make_unique<vorn::testing::Ext4Volume>(image, Recordings, "4G");
  if (!ext4->failure().empty()) GTEST_SKIP() << "no ext4 loop volume here: " << ext4->failure();
  fs::create_directories(Recordings + "/korvel-recordings");
  const auto begun = std::chrono::system_clock::now();
  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  const auto writing = std::chrono::steady_clock::now();
  ASSERT_TRUE(within(40s, [&] { return since(writing) > 20; }));
  auto capture = unit.recordingChildren();
  ASSERT_EQ(capture.size(), 1u);
  unit.signal(SIGKILL);
  ::kill(capture[0], SIGKILL);
  const double cutAt = since(writing);
  const auto cut = std::chrono::system_clock::now();
  (void)unit.waitFor(10s);
  ASSERT_TRUE(within(5s, [&] { return unit.children().empty(); }));

  const std::string copy = image + ".cut";
  auto cp = process::Command("/usr/bin/cp", {"--sparse=always", image, copy}).timeout(60s).run(tasks::Context::background());
  ASSERT_TRUE(cp && cp->success()) << (cp ? cp->err : cp.error().text());
  ext4.reset();
  vorn::testing::Ext4Volume after(copy, Recordings, "");
  ASSERT_EQ(after.failure(), "");
  ASSERT_TRUE(clips().empty());
  ASSERT_EQ(filesIn(CameraDir, ".partial").size(), 1u);

  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(within(20s, [&] { return clips().size() == 1; })) << unit.log();
  unit.signal(SIGTERM);
  ASSERT_TRUE(unit.waitFor(10s));
  const std::string recovered = clips().front();
  auto seconds = vorn::testing::clipSeconds(CameraDir + "/" + recovered);
  ASSERT_TRUE(seconds) << recovered;
  EXPECT_GT(*seconds, cutAt - 6) << "lost to the cut of " << cutAt << " s recorded";
  // Named after its start: after the recorder began, before it was seen writing.
  std::tm tm{};
  ASSERT_TRUE(strptime(recovered.substr(0, 16).c_str(), "%Y%m%dT%H%M%SZ", &tm)) << recovered;
  const auto start = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_GE(start, std::chrono::floor<std::chrono::seconds>(begun)) << recovered;
  EXPECT_LE(start, cut - std::chrono::seconds(int(cutAt)) + 1s) << recovered;
}

// kill -9 of the recording ffmpeg alone: the recorder publishes what it wrote, then ends
// with the camera error for its unit to restart it.
TEST_F(RecordCamera, KilledCaptureIsPublished) {
  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  const double before = writtenPast(5);
  ASSERT_GT(before, 5) << unit.log();
  auto capture = unit.recordingChildren();
  ASSERT_EQ(capture.size(), 1u);
  ::kill(capture[0], SIGKILL);
  auto out = unit.waitFor(20s);
  ASSERT_TRUE(out) << unit.log();
  EXPECT_EQ(out->exitCode, 1);
  EXPECT_NE(unit.log().find("camera stream stopped: killed by signal SIGKILL"), std::string::npos) << unit.log();
  EXPECT_EQ(clips().size(), 1u) << unit.log();
  EXPECT_GT(playableFootage(), before - 1.1) << "more than the last fragment of what was written lost";
  EXPECT_TRUE(filesIn(CameraDir, ".partial").empty());
}

// The volume fills up under the capture: what was written is published only as far as it
// plays, recording pauses with previews going on, and resumes when space returns.
TEST_F(RecordCamera, SuddenlyFullVolumePausesWithPlayableClipsOnly) {
  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  // Footage counts from when the capture is seen writing: on a loaded machine starting it
  // takes seconds that no clip holds.
  const auto writing = std::chrono::steady_clock::now();
  ASSERT_TRUE(within(20s, [&] { return since(writing) > 5; }));
  ASSERT_TRUE(leaveFree(64 * 1024));
  const double fullAt = since(writing);
  ASSERT_TRUE(within(20s, [&] { return unit.liveHas("recording-storage-blocked"); })) << unit.log();
  EXPECT_TRUE(within(15s, [&] { return !unit.liveHas("recording"); }));
  EXPECT_TRUE(previewAdvances("latest.jpg")) << "previews go dark in the pause";
  EXPECT_GT(playableFootage(), fullAt - 4.5);
  EXPECT_TRUE(unit.running()) << unit.log();

  ASSERT_TRUE(volume().remount("size=4g"));
  EXPECT_TRUE(within(20s, [&] { return !unit.liveHas("recording-storage-blocked"); })) << "recording did not resume";
  EXPECT_TRUE(heartbeatAdvances());
  unit.signal(SIGTERM);
  auto out = unit.waitFor(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0) << unit.log();
  EXPECT_NE(unit.log().find("Recording paused for front: recording paused to preserve 2 GiB of OS/system space"),
            std::string::npos)
      << unit.log();
  EXPECT_GE(clips().size(), 2u);
  playableFootage();
}

// Other files fill the volume to within the loop headroom: deleting every clip would not
// make room, so none is deleted; recording goes on above the reserve and pauses at it
// until the space returns.
TEST_F(RecordCamera, OtherDataFillingTheVolumeDeletesNoClips) {
  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  unit.signal(SIGTERM);
  ASSERT_TRUE(unit.waitFor(10s));
  auto before = clips();
  ASSERT_EQ(before.size(), 1u);

  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  ASSERT_TRUE(leaveFree(2560ULL << 20));  // reserve 2 GiB + 1 GiB headroom not met
  // Three monitor ticks see the short space; the heartbeat still moves.
  EXPECT_TRUE(heartbeatAdvances()) << unit.log();
  EXPECT_TRUE(heartbeatAdvances()) << unit.log();
  EXPECT_TRUE(heartbeatAdvances()) << unit.log();
  EXPECT_FALSE(unit.liveHas("recording-storage-blocked")) << unit.log();
  EXPECT_EQ(clips(), before);
  ASSERT_TRUE(leaveFree(2047ULL << 20));  // below the reserve
  ASSERT_TRUE(within(10s, [&] { return unit.liveHas("recording-storage-blocked"); })) << unit.log();
  EXPECT_TRUE(within(5s, [&] { return !unit.liveHas("recording"); }));
  EXPECT_TRUE(previewAdvances("latest.jpg"));
  auto now = clips();
  EXPECT_EQ(now.size(), 2u) << "the clip of the pause is published";
  EXPECT_TRUE(std::includes(now.begin(), now.end(), before.begin(), before.end())) << "an old clip was deleted";

  ASSERT_TRUE(volume().remount("size=4g"));
  EXPECT_TRUE(within(20s, [&] { return !unit.liveHas("recording-storage-blocked"); }));
  EXPECT_TRUE(heartbeatAdvances());
  unit.signal(SIGTERM);
  auto out = unit.waitFor(10s);
  ASSERT_TRUE(out);
  EXPECT_EQ(unit.log().find("FIFO loop"), std::string::npos) << unit.log();
  EXPECT_NE(unit.log().find("Recording paused for front: recording paused to preserve 2 GiB of OS/system space "
                            "(no older clips left to rotate)"),
            std::string::npos)
      << unit.log();
  EXPECT_EQ(clips().size(), 3u);
  playableFootage();
}

// ext4 turned read-only by an error: statvfs and access() still say writable, writes fail
// with EROFS. Recording pauses with the read-only sentence and previews go on; the camera
// is not blamed and the process does not restart.
TEST_F(RecordCamera, VolumeMadeReadOnlyByAnErrorPausesRecording) {
  vorn::testing::Ext4Volume ext4((fs::temp_directory_path() / fmt::format("i14-recordings-{}.img", ::getpid())).string(),
                                 Recordings, "4G");  // above the 2 GiB reserve and 1 GiB headroom
  if (!ext4.failure().empty()) GTEST_SKIP() << "no ext4 loop volume here: " << ext4.failure();
  fs::create_directories(Recordings + "/korvel-recordings");
  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  const auto writing = std::chrono::steady_clock::now();
  ASSERT_TRUE(within(20s, [&] { return since(writing) > 8; }));
  const double failedAt = since(writing);
  ASSERT_TRUE(ext4.triggerError());
  if (ext4.options().find("emergency_ro") == std::string::npos && ext4.options().find(" ro,") == std::string::npos)
    GTEST_SKIP() << "the kernel did not make the volume read-only: " << ext4.options();

  ASSERT_TRUE(within(10s, [&] { return unit.liveHas("recording-storage-blocked"); })) << unit.log();
  EXPECT_TRUE(within(5s, [&] { return !unit.liveHas("recording"); }));
  EXPECT_TRUE(previewAdvances("latest.jpg")) << "previews go dark";
  EXPECT_TRUE(previewAdvances("latest-sub.jpg"));
  EXPECT_TRUE(unit.running());
  unit.signal(SIGTERM);
  auto out = unit.waitFor(15s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0) << unit.log();
  EXPECT_NE(unit.log().find("Recording paused for front: recording volume is read-only"), std::string::npos)
      << unit.log();
  EXPECT_EQ(unit.log().find("camera stream"), std::string::npos) << unit.log();

  // The segment of the error could not be published on the read-only volume; after a
  // repair it still holds what was recorded up to seconds before the error, and the next
  // recorder publishes it.
  ASSERT_TRUE(ext4.repair()) << ext4.failure();
  ASSERT_TRUE(start()) << unit.log();
  ASSERT_TRUE(within(20s, [&] { return clips().size() == 1; })) << unit.log();
  const std::string recovered = clips().front();
  unit.signal(SIGTERM);
  ASSERT_TRUE(unit.waitFor(15s));
  auto seconds = vorn::testing::clipSeconds(CameraDir + "/" + recovered);
  ASSERT_TRUE(seconds) << recovered;
  EXPECT_GT(*seconds, failedAt - 6) << "lost to the error after " << failedAt << " s";
}

}  // namespace
}  // namespace vorn::recorder
