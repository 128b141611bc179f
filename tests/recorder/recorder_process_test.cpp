/*
 * Checks how runRecorder starts: which settings it refuses and with which sentence, and how the
 * not-installed setting turns a start into a wait. The fixture serves the environment from a map
 * and keeps the credential and live files under a temporary root. A test changes the map or the
 * files first and then calls run(), because the options are built from the map at that moment. The
 * wait is tested on a second thread, since that call returns after its stop and not before.
 */
#include "recorder/recorder_process.hpp"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "recorder/live_markers.hpp"
#include "recorder/runtime_dir.hpp"
#include "recorder_fixture.hpp"
#include "support/time_zone.hpp"

namespace vorn::recorder {
namespace {
using namespace testing;

class Startup : public ::testing::Test {
 protected:
  Startup() {
    vars["CREDENTIALS_DIRECTORY"] = (root.tmp().dir() / "credentials").string();
    vars["RUNTIME_DIRECTORY"] = root.live();
    setAddress("rtsp://admin:pw@10.0.0.5/Streaming/Channels/101");
  }
  // The padding and the newline are deliberate: a start with the valid address succeeds past the
  // URL check only if the file's text is trimmed.
  void setAddress(const std::string& a) { root.tmp().write("/credentials/rtsp", "  " + a + "\n"); }
  ProcessOptions options() {
    ProcessOptions o;
    // The lambda owns its own copy, so a test may change vars after the call without touching a
    // run that is still going on another thread.
    auto copy = vars;
    o.getenv = [copy](std::string_view k) {
      auto it = copy.find(std::string(k));
      // An absent name and an empty value look the same to the recorder, which is why a case can
      // remove a variable by setting it to "".
      return it == copy.end() ? std::string() : it->second;
    };
    return o;
  }
  Status run(const std::string& camera, const tasks::Context& ctx = tasks::Context::background()) {
    return runRecorder(ctx, root.sys(), options(), camera);
  }
  RecorderRoot root{false};
  std::map<std::string, std::string> vars;
};

TEST_F(Startup, RefusesWithItsSentences) {
  struct Case {
    const char* name;
    std::string camera;
    std::map<std::string, std::string> set;  // "" removes
    std::string address;                     // empty: the valid one
    std::string error;
  };
  // A row spoils one setting and leaves the others valid, so the sentence that comes back shows
  // which check refused.
  const Case cases[] = {
      {"capital letters", "Front-door", {}, "", "invalid camera name"},
      {"leading hyphen", "-door", {}, "", "invalid camera name"},
      {"no credentials", "front", {{"CREDENTIALS_DIRECTORY", ""}}, "", "RTSP credential directory is unavailable"},
      {"no host", "front", {}, "rtsp://:554/stream", "camera source must be an RTSP URL"},
      {"http", "front", {}, "http://10.0.0.5/stream", "camera source must be an RTSP URL"},
      {"not a url", "front", {}, "rtsp://10.0.0.5:port/x", "camera source must be an RTSP URL"},
      {"window", "front", {{"VORN_RECORD_WINDOW", "08:00-08:00"}}, "", "VORN_RECORD_WINDOW must be HH:MM-HH:MM with different endpoints"},
      {"days", "front", {{"VORN_RETENTION_DAYS", "3651"}}, "", "VORN_RETENTION_DAYS must be between 0 and 3650"},
      {"no live directory", "front", {{"RUNTIME_DIRECTORY", ""}}, "", "camera live directory is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture. The map is put back at the end of a pass and the address file is
    // rewritten at the start of one, so a bad value does not reach the next row.
    auto saved = vars;
    for (const auto& [k, v] : c.set) vars[k] = v;
    setAddress(c.address.empty() ? "rtsp://admin:pw@10.0.0.5/Streaming/Channels/101" : c.address);
    auto s = run(c.camera);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
    vars = saved;
  }
}

TEST_F(Startup, UnreadableCredentialNamesItsCause) {
  // The variable is set but its directory does not exist, unlike the empty variable in the table
  // above. message() is the outer sentence alone, while text() also carries the system's cause.
  vars["CREDENTIALS_DIRECTORY"] = (root.tmp().dir() / "elsewhere").string();
  auto s = run("front");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "RTSP credential unavailable");
  EXPECT_NE(s.error().text().find("No such file"), std::string::npos) << s.error().text();
}

TEST_F(Startup, CameraAddressRules) {
  EXPECT_TRUE(cameraAddress("RTSP://10.0.0.5/stream").ok());
  EXPECT_TRUE(cameraAddress(" \trtsp://u:p@cam:554/x \n").ok());
  EXPECT_FALSE(cameraAddress("rtsp://:554/stream").ok());
  EXPECT_FALSE(cameraAddress("rtsps://cam/x").ok());
  EXPECT_FALSE(cameraAddress("").ok());
}

TEST_F(Startup, NotInstalledCameraOnlyMarksItselfAndWaits) {
  vars["VORN_CAMERA_NOT_INSTALLED"] = "1";
  for (const char* name : {"latest.jpg", "latest-sub.jpg", "recording", "recording-storage-blocked", "video-loss",
                           "grid.m3u8", "grid-1.m4s", "main.m3u8", "main-init.mp4"})
    root.tmp().write(std::string("/run/korvel-vorn-camera-front/") + name, "x");
  std::stop_source stop;
  // Starts as an error, so the final ok() can hold only if runRecorder returned and its status was
  // stored.
  Status result = Error("not returned");
  std::atomic<bool> returned{false};
  std::thread t([&] {
    result = run("front", tasks::Context::fromToken(stop.get_token()));
    returned = true;
  });
  // The marker comes first, then the camera's other files go.
  ASSERT_TRUE(eventually(5s, [&] { return root.liveHas("not-installed"); }));
  // Polled, because the marker is already visible while the recorder's thread may still be
  // deleting the rest.
  EXPECT_TRUE(eventually(5s, [&] {
    for (const char* name : {"latest.jpg", "latest-sub.jpg", "recording", "recording-storage-blocked", "video-loss",
                             "grid.m3u8", "grid-1.m4s", "main.m3u8", "main-init.mp4"})
      if (root.liveHas(name)) return false;
    return true;
  }));
  EXPECT_TRUE(root.liveHas("device.json"));
  EXPECT_TRUE(root.liveHas("not-installed"));
  EXPECT_FALSE(returned) << "it waits for its stop";
  stop.request_stop();
  // result is a plain object written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_TRUE(result.ok());
}

TEST_F(Startup, OnlyExactlyOneMeansNotInstalled) {
  // Any other value starts the camera; without an ffmpeg at the seam its preview fails,
  // which ends the process, after the not-installed marker is gone.
  root.tmp().write("/run/korvel-vorn-camera-front/not-installed", "");
  vars["VORN_CAMERA_NOT_INSTALLED"] = "true";
  // A window of one minute after midnight. The clock set below stands at 12:00, minute 720 of the
  // day, which is well outside it.
  vars["VORN_RECORD_WINDOW"] = "00:00-00:01";
  vars["VORN_GO2RTC_URL"] = "http://127.0.0.1:1";
  setAddress("rtsp://10.0.0.5/live");
  auto t0 = std::chrono::steady_clock::now();
  vorn::testing::ScopedTimeZone zone("UTC0");
  auto sys = root.sys();
  // Far from the window, so the pass previews instead of recording.
  sys.setClock([] { return std::chrono::system_clock::from_time_t(12 * 3600); });
  // Calls runRecorder directly, because run() would take a fresh root.sys() without the fixed
  // clock. No stop is requested, so the return has to come from the failed preview, and the 5 s
  // bound catches a start that waits instead.
  auto s = runRecorder(tasks::Context::background(), sys, options(), "front");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("camera preview stopped"), std::string::npos) << s.error().text();
  EXPECT_FALSE(root.liveHas("not-installed"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace vorn::recorder
