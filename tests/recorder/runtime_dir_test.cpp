/*
 * Tests the files that describe a camera in its live directory: device.json, derived from the
 * stream address, and the HLS output removed by prefix. The address tests parse a URL, save it and
 * read the file back as text; the removal test puts matching and near-matching names side by side
 * and checks both groups. A directory that does not exist must be left that way by both functions.
 */
#include "recorder/runtime_dir.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recorder_fixture.hpp"

namespace vorn::recorder {
namespace {

TEST(DeviceSource, IdentityFromTheAddressConvention) {
  struct Case {
    const char* address;
    const char* json;
  };
  // In the first form the channel is the number without its last two digits: 301 gives 3 and 1202
  // gives 12. Paths match in any letter case. A channel that is absent or not a number is left out
  // instead of guessed, and login, port and IPv6 brackets do not reach the file.
  const Case cases[] = {
      {"rtsp://admin:pw@10.1.1.9:554/Streaming/Channels/301", R"({"address":"10.1.1.9","vendor":"Hikvision","channel":3})"},
      {"rtsp://nvr/Streaming/channels/1202/", R"({"address":"nvr","vendor":"Hikvision","channel":12})"},
      {"rtsp://nvr/h264/ch3/main/av_stream", R"({"address":"nvr","vendor":"Hikvision","channel":3})"},
      {"rtsp://10.0.0.7/cam/realmonitor?channel=2&subtype=0", R"({"address":"10.0.0.7","vendor":"Dahua","channel":2})"},
      {"rtsp://10.0.0.7/CAM/RealMonitor?subtype=1", R"({"address":"10.0.0.7","vendor":"Dahua"})"},
      {"rtsp://10.0.0.7/cam/realmonitor?channel=x", R"({"address":"10.0.0.7","vendor":"Dahua"})"},
      {"rtsp://10.0.0.8/ch1/main", R"({"address":"10.0.0.8","vendor":"EZVIZ"})"},
      {"rtsp://[fe80::1]:554/live", R"({"address":"fe80::1"})"},
      {"rtsp://cam.local/live", R"({"address":"cam.local"})"},
  };
  // One directory serves all rows, so a save must replace the earlier content completely.
  testing::RecorderRoot root(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto u = url::Parse(c.address);
    ASSERT_TRUE(u.ok());
    saveDeviceSource(root.live(), *u);
    std::string path = root.live() + "/device.json";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Compared as text, which also fixes the order of the keys and the absence of spaces and a
    // final newline.
    EXPECT_EQ(text, c.json);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

TEST(DeviceSource, MissingDirectoryIsIgnoredAndNotMade) {
  vorn::testing::TempRoot tmp;
  // The parent /run is missing too, so any directory made on the way would show in the temporary
  // root.
  const std::string missing = tmp.path("/run/korvel-vorn-camera-gone");
  auto u = url::Parse("rtsp://cam/live");
  saveDeviceSource(missing, *u);
  removeLiveOutput(missing, "grid");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.dir())) << "nothing was created on the way";
}

TEST(RemoveLiveOutput, RemovesOnlyThatPrefixesHLSFiles) {
  testing::RecorderRoot root(false);
  const std::vector<std::string> grid = {"grid.m3u8", "grid.m3u8.tmp", "grid-init.mp4", "grid-1700000000000000.m4s",
                                         "grid-1700000000000001.m4s.tmp"};
  // grid.m3u8.old and gridlock begin with the prefix but do not have the form of its output, so
  // matching the prefix alone would delete too much.
  const std::vector<std::string> kept = {"main.m3u8", "main-init.mp4", "main-5.m4s", "latest.jpg",
                                         "latest-sub.jpg", "grid.m3u8.old", "gridlock", "recording"};
  for (const auto& n : grid) root.tmp().write("/run/korvel-vorn-camera-front/" + n, "x");
  for (const auto& n : kept) root.tmp().write("/run/korvel-vorn-camera-front/" + n, "x");
  removeLiveOutput(root.live(), "grid");
  for (const auto& n : grid) EXPECT_FALSE(root.liveHas(n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(root.liveHas(n)) << n;
  removeLiveOutput(root.live(), "main");
  EXPECT_FALSE(root.liveHas("main.m3u8"));
  EXPECT_FALSE(root.liveHas("main-5.m4s"));
  EXPECT_TRUE(root.liveHas("latest.jpg"));
}

}  // namespace
}  // namespace vorn::recorder
