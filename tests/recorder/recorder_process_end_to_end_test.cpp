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
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process/command.hpp"
#include "recorder_fixture.hpp"
#include "support/image_size.hpp"
#include "support/isapi_standin.hpp"
#include "support/media_server_standin.hpp"
#include "support/rtsp_camera.hpp"
#include "support/temp_root.hpp"

namespace vorn::recorder {
namespace {
using namespace std::chrono_literals;
using recorder::testing::eventually;
using recorder::testing::filesIn;
namespace fs = std::filesystem;

std::string enterNamespaces() {
  if (::geteuid() != 0) return "needs root for private mount and network namespaces";
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare refused: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private refused: ") + std::strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) ::close(fd);
  if (!up) return "cannot bring up loopback in the new network namespace";
  return {};
}
const std::string Refusal = enterNamespaces();

const std::string Recordings = "/srv/korvel-vorn/recordings";
const std::string CameraDir = Recordings + "/korvel-recordings/front";

fs::file_time_type mtime(const std::string& path) {
  std::error_code ec;
  return fs::last_write_time(path, ec);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The recorder's systemd unit, as far as the process can tell.
class Unit {
 public:
  Unit() {
    credentials_ = tmp_.dir() / "credentials";
    live_ = (tmp_.dir() / "run/korvel-vorn-camera-front").string();
    fs::create_directories(credentials_);
    fs::create_directories(live_);
    env_["TZ"] = "UTC0";
    env_["PATH"] = "/usr/bin:/bin";
    env_["CREDENTIALS_DIRECTORY"] = credentials_.string();
    env_["RUNTIME_DIRECTORY"] = live_;
  }
  ~Unit() {
    if (running_) {
      ::kill(running_->pid(), SIGKILL);
      running_->wait();
    }
  }

  void setAddress(const std::string& rtsp) { std::ofstream(credentials_ / "rtsp") << rtsp << "\n"; }
  std::map<std::string, std::string>& env() { return env_; }
  const std::string& live() const { return live_; }
  std::string livePath(std::string_view name) const { return live_ + "/" + std::string(name); }
  bool liveHas(std::string_view name) const { return fs::exists(livePath(name)); }

  void start() {
    process::Command c(VORN_EXECUTABLE, {"record-camera", "front"});
    c.cleanEnv().combineOutput();
    for (const auto& [k, v] : env_) c.env(k, v);
    auto r = c.start(tasks::Context::background());
    ASSERT_TRUE(r.ok()) << r.error().text();
    running_.emplace(std::move(*r));
  }
  void signal(int sig) { ::kill(running_->pid(), sig); }
  // The exit within `limit`, or nullopt (and the process is killed).
  std::optional<process::Outcome> waitFor(std::chrono::seconds limit) {
    auto done = std::async(std::launch::async, [this] { return running_->wait(); });
    if (done.wait_for(limit) != std::future_status::ready) {
      running_->cancel();
      log_ = done.get().out;
      running_.reset();
      return std::nullopt;
    }
    auto o = done.get();
    log_ = o.out;
    running_.reset();
    return o;
  }
  const std::string& log() const { return log_; }

 private:
  vorn::testing::TempRoot tmp_;
  fs::path credentials_;
  std::string live_;
  std::map<std::string, std::string> env_;
  std::optional<process::Running> running_;
  std::string log_;
};

class RecordCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Refusal.empty()) GTEST_SKIP() << Refusal;
    // /srv of this namespace only, then the recordings volume as a mount point of its own.
    srv_ = std::make_unique<vorn::testing::Tmpfs>("/srv", "size=1m");
    ASSERT_EQ(srv_->failure(), "");
    volume_ = std::make_unique<vorn::testing::Tmpfs>(Recordings, "size=4g");
    ASSERT_EQ(volume_->failure(), "");
    fs::create_directories(Recordings + "/korvel-recordings");
    ASSERT_TRUE(camera.start()) << camera.failure();
    unit.setAddress(camera.url("/Streaming/channels/101"));
  }
  void TearDown() override {
    camera.stop();
    volume_.reset();
    srv_.reset();
  }

  std::vector<std::string> clips() const { return filesIn(CameraDir, ".mp4"); }
  // Waits for the heartbeat, then for it to move on.
  bool heartbeatAdvances() {
    if (!eventually(20s, [&] { return unit.liveHas("recording"); })) return false;
    auto first = mtime(unit.livePath("recording"));
    return eventually(10s, [&] { return mtime(unit.livePath("recording")) > first; });
  }
  bool previewAdvances(std::string_view file) {
    if (!eventually(20s, [&] { return unit.liveHas(file); })) return false;
    auto first = mtime(unit.livePath(file));
    return eventually(5s, [&] { return mtime(unit.livePath(file)) > first; });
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
  Unit unit;

 private:
  std::unique_ptr<vorn::testing::Tmpfs> srv_;
  std::unique_ptr<vorn::testing::Tmpfs> volume_;
};

TEST_F(RecordCamera, RecordsPreviewsAndStopsCleanlyOnSigterm) {
  unit.start();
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
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_TRUE(out->exited);
  EXPECT_EQ(out->exitCode, 0) << unit.log();
  auto got = clips();
  ASSERT_EQ(got.size(), 1u) << unit.log();
  EXPECT_EQ(clipWidth(got[0]), 640);
  EXPECT_TRUE(filesIn(CameraDir, ".partial").empty());
  EXPECT_FALSE(unit.liveHas("recording"));
}

TEST_F(RecordCamera, LosingTheCameraPublishesTheLastSegmentAndExitsOne) {
  unit.start();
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

  unit.start();
  ASSERT_TRUE(heartbeatAdvances()) << unit.log();
  ASSERT_LT(std::chrono::system_clock::now(), edge) << "started too slowly to see the edge";
  ASSERT_TRUE(eventually(30s, [&] { return !unit.liveHas("recording"); }));
  auto stopped = std::chrono::system_clock::now();
  EXPECT_LT(stopped - edge, 2500ms);  // a 1-second ticker, then the capture's own end
  EXPECT_GE(stopped - edge, -500ms);
  // The clip of the window is published, and the preview goes on outside it.
  EXPECT_TRUE(eventually(6s, [&] { return clips().size() == 1; }));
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

  unit.start();
  // Polls every 10 s: the third lost answer comes about 20 s after the first.
  ASSERT_TRUE(eventually(35s, [&] { return unit.liveHas("video-loss"); })) << unit.log();
  EXPECT_TRUE(eventually(3s, [&] { return !unit.liveHas("recording"); }));
  EXPECT_GE(dvr.answered(), 3);
  EXPECT_TRUE(previewAdvances("latest.jpg"));
  EXPECT_EQ(clips().size(), 1u) << "the recording before the loss is published";

  dvr.setResDesc(1, "2560*1440P20");
  ASSERT_TRUE(eventually(25s, [&] { return !unit.liveHas("video-loss"); })) << unit.log();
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
  unit.start();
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
  unit.start();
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

}  // namespace
}  // namespace vorn::recorder
