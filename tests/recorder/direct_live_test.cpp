#include "recorder/direct_live.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "recorder/runtime_dir.hpp"
#include "recorder/stream_profiles.hpp"
#include "recorder_fixture.hpp"
#include "support/image_size.hpp"
#include "support/private_network.hpp"
#include "support/rtsp_camera.hpp"
#include "support/missing.hpp"

namespace vorn::recorder {
namespace {
using namespace testing;

// The camera stand-in goes away and comes back on its port: that port stays ours only in
// a network namespace of our own.
const std::string NetworkRefusal = vorn::testing::enterPrivateNetworkAndMounts();

// The result of sendto is ignored: a request that finds no listener is simply lost, and
// whileAsking sends the next one.
void send(const std::string& path, const std::string& word) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ::sendto(fd, word.data(), word.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

// Every name in the directory with its modification time.
std::map<std::string, fs::file_time_type> snapshot(const std::string& dir) {
  // The times make a rewritten file count as a change, not only a new or missing name. A directory
  // that can't be opened gives an empty map.
  std::map<std::string, fs::file_time_type> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out[e.path().filename().string()] = e.last_write_time(ec);
  return out;
}

DirectLiveTiming quick() {
  DirectLiveTiming t;
  // Must stay longer than the gap between two requests from whileAsking, or a stream would stop
  // while it is still being asked for.
  t.previewIdle = 2s;
  t.requestCheck = 250ms;
  t.gridRestart = 500ms;
  return t;
}

class DirectLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetworkRefusal.empty()) VORN_SKIP_MISSING() << NetworkRefusal;
    ASSERT_TRUE(camera.start()) << camera.failure();
  }

  // ASSERT can't be used in a function that returns a value, so a failed start is recorded and a
  // stop that does nothing is returned, which the test can still call.
  StopFunction start(const std::string& path) {
    auto address = *url::Parse(camera.url(path));
    auto streams = streamProfiles(address);
    auto stop = startDirectLive(tasks::Context::background(), env, root.live(), streams.alternate,
                                PreviewSource{address.string(), streams.profile}, streams.alternateProfile, quick());
    EXPECT_TRUE(stop.ok()) << (stop.ok() ? "" : stop.error().text());
    return stop.ok() ? *stop : StopFunction([] {});
  }
  std::string sock() const { return root.live() + "/preview.sock"; }
  // Asks again every 500 ms while waiting, as the dashboard does while it shows the view.
  bool whileAsking(const std::string& word, std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return eventually(limit, [&] {
      send(sock(), word);
      return done();
    });
  }

  // The environment is built from root.sys(), so root has to be declared before it.
  RecorderRoot root;
  Environment env{root.sys()};
  vorn::testing::RtspCamera camera;
};

TEST_F(DirectLive, GridAlwaysMainAndImagesOnDemand) {
  // Leftovers of an earlier run: a marker that doesn't fit a camera with two streams, and an old
  // segment. Both must be gone as soon as start returns.
  root.tmp().write("/run/korvel-vorn-camera-front/single-stream", "");
  root.tmp().write("/run/korvel-vorn-camera-front/main-7.m4s", "old");
  auto stop = start("/Streaming/channels/101");
  EXPECT_FALSE(root.liveHas("single-stream"));
  EXPECT_TRUE(root.liveHas("preview-widescreen"));
  EXPECT_FALSE(root.liveHas("main-7.m4s"));

  ASSERT_TRUE(eventually(15s, [&] { return root.liveHas("grid.m3u8") && root.liveHas("grid-init.mp4"); }));
  EXPECT_FALSE(filesIn(root.live(), ".m4s").empty());
  // Leaves room for two rounds of the 250 ms request check, in which nothing may start unasked.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(root.liveHas("main.m3u8")) << "main runs only on request";
  EXPECT_FALSE(root.liveHas("latest.jpg"));
  EXPECT_FALSE(root.liveHas("latest-sub.jpg"));

  // One word brings up both the main stream and its image. The picture sizes, 640x360 here and
  // 320x180 for the grid, show which stream each image was taken from.
  ASSERT_TRUE(whileAsking("main-jpeg", 15s, [&] { return root.liveHas("latest.jpg"); }));
  EXPECT_TRUE(root.liveHas("main.m3u8"));
  EXPECT_EQ(vorn::testing::ImageSize(root.live() + "/latest.jpg"), std::make_pair(640, 360));
  ASSERT_TRUE(whileAsking("grid-jpeg", 15s, [&] { return root.liveHas("latest-sub.jpg"); }));
  EXPECT_EQ(vorn::testing::ImageSize(root.live() + "/latest-sub.jpg"), std::make_pair(320, 180));

  // Without further requests, both stop after the idle time and take their output along.
  ASSERT_TRUE(eventually(6s, [&] {
    // The 6 s cover the 2 s idle time, up to 250 ms until the next check, and the ending of the
    // processes.
    return !root.liveHas("main.m3u8") && !root.liveHas("latest.jpg") && !root.liveHas("latest-sub.jpg");
  }));
  EXPECT_TRUE(filesIn(root.live(), ".m4s").size() >= 1) << "the grid goes on";
  EXPECT_TRUE(root.liveHas("grid.m3u8"));

  stop();
  // No polling here: socket and playlist must already be gone when stop() returns.
  EXPECT_FALSE(root.liveHas("preview.sock"));
  EXPECT_FALSE(root.liveHas("grid.m3u8"));
  auto after = snapshot(root.live());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(snapshot(root.live()), after) << "nothing is written after stop returns";
}

TEST_F(DirectLive, MainVideoAloneMakesNoImage) {
  auto stop = start("/Streaming/channels/101");
  ASSERT_TRUE(whileAsking("main-video", 15s, [&] { return root.liveHas("main.m3u8"); }));
  // Asked for video only, past the idle time: the main stream stays and no image is made.
  bool image = false, mainGone = false;
  (void)whileAsking("main-video", quick().previewIdle + 1s, [&] {
    // The flags keep what was seen in any round, so an image that appears briefly or a short gap
    // in the main stream is still caught. The watch lasts 3 s, one more than the idle time.
    image = image || root.liveHas("latest.jpg");
    mainGone = mainGone || !root.liveHas("main.m3u8");
    return false;  // watch for the whole time
  });
  EXPECT_FALSE(image) << "an image was made for a video request";
  EXPECT_FALSE(mainGone) << "the main stream stopped while it was asked for";
  stop();
  EXPECT_FALSE(root.liveHas("main.m3u8"));
}

TEST_F(DirectLive, SingleStreamServesEverythingFromTheGrid) {
  // The fixture's camera gives way to one that serves only /live. That address yields no alternate
  // stream, as asserted below, and std::nullopt is passed in its place.
  camera.stop();
  vorn::testing::RtspCamera::Options o;
  o.paths = {"/live"};
  vorn::testing::RtspCamera single(o);
  ASSERT_TRUE(single.start()) << single.failure();
  auto address = *url::Parse(single.url("/live"));
  auto streams = streamProfiles(address);
  ASSERT_FALSE(streams.alternate);
  auto stop = startDirectLive(tasks::Context::background(), env, root.live(), std::nullopt,
                              PreviewSource{address.string(), streams.profile}, streams.alternateProfile, quick());
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  EXPECT_TRUE(root.liveHas("single-stream"));
  ASSERT_TRUE(eventually(15s, [&] { return root.liveHas("grid.m3u8"); }));
  // Asks for main video as well, so the missing main.m3u8 below can't be put down to nobody having
  // wanted it. Both words use the same socket, so this one is read before those that lead to the
  // image.
  send(sock(), "main-video");
  ASSERT_TRUE(whileAsking("main-jpeg", 15s, [&] { return root.liveHas("latest.jpg"); }));
  EXPECT_FALSE(root.liveHas("main.m3u8")) << "no main stream of its own";
  (*stop)();
}

TEST_F(DirectLive, GridOutputGoesWithTheCameraAndComesBack) {
  auto stop = start("/Streaming/channels/101");
  ASSERT_TRUE(eventually(15s, [&] { return root.liveHas("grid.m3u8"); }));
  camera.stop();
  // The segments have to go along with the playlist, or old video would remain while the camera is
  // away.
  ASSERT_TRUE(eventually(15s, [&] { return !root.liveHas("grid.m3u8") && filesIn(root.live(), ".m4s").empty(); }));
  ASSERT_TRUE(camera.start()) << camera.failure();
  // The run started above must find the camera again by itself; startDirectLive is not called a
  // second time.
  EXPECT_TRUE(eventually(20s, [&] { return root.liveHas("grid.m3u8"); }));
  stop();
}

TEST_F(DirectLive, SocketFailureIsReported) {
  auto address = *url::Parse(camera.url("/Streaming/channels/101"));
  // The directory doesn't exist, so the socket can't be bound, and that must show in the returned
  // result rather than later.
  auto stop = startDirectLive(tasks::Context::background(), env, root.live() + "/missing", std::nullopt,
                              PreviewSource{address.string(), mainProfile()}, {}, quick());
  EXPECT_FALSE(stop.ok());
}

}  // namespace
}  // namespace vorn::recorder
