/*
 * Tests how the files in a camera's runtime directory become its live state, and how that state
 * reaches the HTTP routes. Files are written with a chosen size and age under a fixed clock and
 * read back through cameraInventory, liveCameras and openLiveFrame. A large table covers the state
 * of one camera; later tests cover which directories and names count as cameras, the choice
 * between the two images, and the served list in appliance and preview mode.
 */
#include "backend/cameras/camera_inventory.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "backend/live_fixture.hpp"
#include "backend/shell/router.hpp"
#include "support/memory_files.hpp"
#include "support/curl.hpp"

namespace vorn::backend {
namespace {

using namespace live_testing;
using testing::curl;
namespace fs = std::filesystem;

// The record of a camera named "cam" with the grouping fallbacks, and `rest` after its name.
std::string record(std::string_view rest) {
  // rest has to bring its own leading comma, because it is added straight after the name.
  return std::string(R"({"deviceId":"camera:cam","deviceName":"IP camera","name":"cam")") + std::string(rest) + "}";
}

TEST(CameraInventory, LiveStateFromRuntimeDirectory) {
  using Setup = std::function<void(RuntimeFixture&, const std::string& dir)>;
  struct Case {
    const char* what;
    Setup setup;
    std::string json;
  };
  // A picture of 2000 bytes, 1 s old, is enough to make a camera online by itself, so rows that
  // use it test what the other files change.
  auto sub = [](RuntimeFixture& f, const std::string& d) { f.file(d + "/latest-sub.jpg", 2000, 1s); };
  auto socket = [](const std::string& d) { return std::make_shared<PreviewSocket>(d + "/preview.sock"); };
  // Keeps a row's sockets alive while the inventory is read; otherwise they would be destroyed as
  // soon as the setup returned.
  std::vector<std::shared_ptr<PreviewSocket>> sockets;
  auto direct = [&](const std::string& d) { sockets.push_back(socket(d)); };

  // Limits are tested from both sides. A main image counts up to 5 s and a heartbeat up to 120 s,
  // both inclusive, while a playlist counts at 11.9 s but no longer at 12 s. A storage block
  // counts at 60 s and is ignored at 61 s. The grid image needs 1024 bytes, but a single byte is
  // enough for the main one.
  const Case cases[] = {
      {"nothing in the directory", [](auto&, auto&) {}, record(R"(,"online":false)")},
      {"main image 5 s old is fresh", [](auto& f, auto& d) { f.file(d + "/latest.jpg", 1, 5s); },
       record(R"(,"online":true)")},
      {"main image 5.001 s old is stale", [](auto& f, auto& d) { f.file(d + "/latest.jpg", 1, 5001ms); },
       record(R"(,"online":false)")},
      {"empty main image", [](auto& f, auto& d) { f.file(d + "/latest.jpg", 0, 0s); }, record(R"(,"online":false)")},
      {"grid image of 1023 bytes", [](auto& f, auto& d) { f.file(d + "/latest-sub.jpg", 1023, 0s); },
       record(R"(,"online":false)")},
      {"grid image of 1024 bytes", [](auto& f, auto& d) { f.file(d + "/latest-sub.jpg", 1024, 0s); },
       record(R"(,"online":true)")},
      {"a FIFO named like the image does not hang",
       [](auto&, auto& d) { ASSERT_EQ(::mkfifo((d + "/latest-sub.jpg").c_str(), 0640), 0); },
       record(R"(,"online":false)")},
      {"an image reached through a link does not count",
       [](auto& f, auto& d) {
         // The target is itself new and large enough, so the link alone keeps the camera offline.
         f.file(d + "/frame-0.jpg", 2000, 1s);
         fs::create_symlink("frame-0.jpg", d + "/latest-sub.jpg");
       },
       record(R"(,"online":false)")},
      {"heartbeat without picture: not online, not recording",
       [](auto& f, auto& d) { f.file(d + "/recording", 0, 1s); }, record(R"(,"online":false)")},
      {"picture and heartbeat 120 s old",
       [&](auto& f, auto& d) { sub(f, d); f.file(d + "/recording", 0, 120s); },
       record(R"(,"online":true,"recording":true)")},
      {"picture and heartbeat 120.001 s old",
       [&](auto& f, auto& d) { sub(f, d); f.file(d + "/recording", 0, 120001ms); },
       record(R"(,"online":true)")},
      {"heartbeat through a link does not count",
       [&](auto& f, auto& d) {
         // The picture keeps the camera online, so the missing recording field is down to the
         // linked heartbeat alone.
         sub(f, d);
         f.file(d + "/beat", 0, 1s);
         fs::create_symlink("beat", d + "/recording");
       },
       record(R"(,"online":true)")},
      {"direct video with a heartbeat and no picture",
       [&](auto& f, auto& d) { direct(d); f.file(d + "/recording", 0, 1s); },
       record(R"(,"directVideo":true,"online":true,"recording":true)")},
      {"direct video with a playlist 11.9 s old",
       [&](auto& f, auto& d) { direct(d); f.file(d + "/grid.m3u8", 100, 11900ms); },
       record(R"(,"directVideo":true,"online":true)")},
      {"direct video with a playlist 12 s old",
       [&](auto& f, auto& d) { direct(d); f.file(d + "/grid.m3u8", 100, 12s); },
       record(R"(,"directVideo":true,"online":false)")},
      {"direct video with an empty playlist",
       [&](auto& f, auto& d) { direct(d); f.file(d + "/grid.m3u8", 0, 0s); },
       record(R"(,"directVideo":true,"online":false)")},
      {"a playlist without the socket", [](auto& f, auto& d) { f.file(d + "/grid.m3u8", 100, 0s); },
       record(R"(,"online":false)")},
      {"storage block 60 s old hides a fresh heartbeat",
       [&](auto& f, auto& d) {
         // Picture and heartbeat would normally report recording; the block removes that but
         // leaves the camera online.
         sub(f, d);
         f.file(d + "/recording", 0, 1s);
         f.file(d + "/recording-storage-blocked", 0, 60s);
       },
       record(R"(,"online":true,"storageBlocked":true)")},
      {"storage block 61 s old is ignored",
       [&](auto& f, auto& d) {
         sub(f, d);
         f.file(d + "/recording", 0, 1s);
         f.file(d + "/recording-storage-blocked", 0, 61s);
       },
       record(R"(,"online":true,"recording":true)")},
      {"storage block on a direct camera keeps the heartbeat from making it online",
       [&](auto& f, auto& d) {
         // An earlier row shows that a heartbeat alone brings a direct camera online. Here the
         // block cancels it, and nothing else is left to do so.
         direct(d);
         f.file(d + "/recording", 0, 1s);
         f.file(d + "/recording-storage-blocked", 0, 5s);
       },
       record(R"(,"directVideo":true,"online":false,"storageBlocked":true)")},
      {"not installed is never online",
       [&](auto& f, auto& d) { sub(f, d); f.file(d + "/recording", 0, 1s); f.file(d + "/not-installed"); },
       record(R"(,"online":false,"notInstalled":true)")},
      {"not-installed through a link does not count",
       [&](auto& f, auto& d) {
         // The target exists, so a check that followed links would wrongly report the camera as
         // not installed.
         sub(f, d);
         f.file(d + "/elsewhere");
         fs::create_symlink("elsewhere", d + "/not-installed");
       },
       record(R"(,"online":true)")},
      {"video loss is never online or recording",
       [&](auto& f, auto& d) { direct(d); sub(f, d); f.file(d + "/recording", 0, 1s); f.file(d + "/video-loss"); },
       record(R"(,"directVideo":true,"online":false,"videoLost":true)")},
      {"widescreen needs the socket", [](auto& f, auto& d) { f.file(d + "/preview-widescreen"); },
       record(R"(,"online":false)")},
      {"widescreen of a direct camera, any kind of entry",
       [&](auto&, auto& d) { direct(d); fs::create_directory(d + "/preview-widescreen"); },
       record(R"(,"directVideo":true,"widescreen":true,"online":false)")},
      {"a regular file named preview.sock is no socket", [](auto& f, auto& d) { f.file(d + "/preview.sock"); },
       record(R"(,"online":false)")},
  };
  for (const Case& c : cases) {
    RuntimeFixture f;
    // Without a fixed clock, a file written as exactly 5 s old would be slightly older when read,
    // and the rows at a limit would fail by chance.
    f.fixClock();
    sockets.clear();
    c.setup(f, f.camera("cam"));
    auto list = cameraInventory(f.sys, f.stateDir);
    ASSERT_TRUE(list) << c.what;
    EXPECT_EQ(liveCamerasJson(*list), "[" + c.json + "]") << c.what;
  }
}

TEST(CameraInventory, ListsOnlyCameraDirectoriesInByteOrder) {
  RuntimeFixture f;
  f.fixClock();
  fs::create_directories(f.run());
  // A run directory that exists but is empty gives an empty list. A missing one is an error, which
  // the next test checks.
  EXPECT_EQ(liveCamerasJson(*cameraInventory(f.sys, f.stateDir)), "[]") << "nothing under /run";
  // A name may have up to 48 characters, so this longest one is listed while the one with 49 below
  // is not.
  for (const std::string& name : std::vector<std::string>{"cam-2", "cam-10", "a", std::string(48, 'x')}) f.camera(name);
  // Each name breaks one rule: a capital letter, a leading dash, 49 characters, no characters, an
  // underscore.
  for (const std::string& name : std::vector<std::string>{"Cam", "-lead", std::string(49, 'x'), "", "under_score"}) f.camera(name);
  // The file here and the link below have valid camera names, so only their kind keeps them off
  // the list.
  f.file(f.cameraDir("plain"), 0);
  fs::create_directories(f.run() + "/elsewhere");
  fs::create_directory_symlink(f.run() + "/elsewhere", f.cameraDir("linked"));
  // This directory shares the korvel-vorn- start with the cameras but not the whole camera prefix.
  fs::create_directories(f.run() + "/korvel-vorn-dashboard");

  auto list = cameraInventory(f.sys, f.stateDir);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const liveCamera& c : *list) names.push_back(c.Name);
  // Byte order compares the 1 of cam-10 with the 2 of cam-2, so cam-10 comes first although its
  // number is higher.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "cam-10", "cam-2", std::string(48, 'x')}));
}

TEST(CameraInventory, LiveCamerasLeaveOutNotInstalled) {
  RuntimeFixture f;
  f.fixClock();
  f.camera("one");
  f.file(f.camera("two") + "/not-installed");
  f.camera("three");
  auto live = liveCameras(f.sys, f.stateDir);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].Name, "one");
  EXPECT_EQ((*live)[1].Name, "three");

  // With the run directory gone, both calls must return an error and not an empty list, so that a
  // caller can tell a failure from having no cameras.
  fs::remove_all(f.run());
  EXPECT_FALSE(cameraInventory(f.sys, f.stateDir));
  EXPECT_FALSE(liveCameras(f.sys, f.stateDir));
}

TEST(CameraInventory, NamesAndFlagsOfInvalidCameras) {
  RuntimeFixture f;
  f.fixClock();
  EXPECT_EQ(cameraRuntime(f.sys, "gate-1"), f.cameraDir("gate-1"));
  EXPECT_EQ(cameraRuntime(platform::System::production(), "gate-1"), "/run/korvel-vorn-camera-gate-1");
  // Used in a path, the names with two dots could lead out of the camera's own directory. The last
  // one catches a check that lets a trailing newline through.
  for (const std::string& bad : std::vector<std::string>{"", "Gate", "-gate", "gate/..", "../x", std::string(49, 'a'), "a\n"}) {
    EXPECT_EQ(cameraRuntime(f.sys, bad), "") << bad;
    EXPECT_FALSE(cameraRuntimeFlag(f.sys, bad, "not-installed")) << bad;
    EXPECT_FALSE(openLiveFrame(f.sys, bad, true)) << bad;
  }
  // This is the empty path that cameraRuntime returns for a bad name; it has to count as no
  // preview.
  EXPECT_FALSE(directPreview(""));
}

TEST(CameraInventory, FrameOrderFollowsTheView) {
  RuntimeFixture f;
  f.fixClock();
  std::string d = f.camera("cam");
  // The sizes of 10 and 2000 bytes show which image was opened. The grid image is the larger
  // because it needs at least 1024 bytes to count.
  f.file(d + "/latest.jpg", 10, 1s);
  f.file(d + "/latest-sub.jpg", 2000, 1s);
  auto main = openLiveFrame(f.sys, "cam", true);
  auto grid = openLiveFrame(f.sys, "cam", false);
  ASSERT_TRUE(main && grid);
  EXPECT_EQ(main->info.st_size, 10);
  EXPECT_EQ(grid->info.st_size, 2000);
  // A stale first choice falls back to the other image.
  f.file(d + "/latest.jpg", 10, 6s);
  // The main image is now 6 s old, past its limit of 5 s, so the main view gets the grid image of
  // 2000 bytes.
  auto fallback = openLiveFrame(f.sys, "cam", true);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->info.st_size, 2000);
}

TEST(CameraInventory, RouteAnswersTheListAsJson) {
  RuntimeFixture f;
  Served s;
  s.handle("GET /api/cameras", listLiveCameras(f.sys, f.stateDir));
  s.start();

  auto empty = curl({s.url("/api/cameras")});
  EXPECT_EQ(empty.status, 503) << "no /run yet";
  EXPECT_EQ(empty.body, "Camera status unavailable.\n");
  EXPECT_EQ(empty.header("Content-Type"), "text/plain; charset=utf-8");

  fs::create_directories(f.run());
  auto none = curl({s.url("/api/cameras")});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");
  EXPECT_EQ(none.header("Content-Type"), "application/json");
  EXPECT_EQ(none.header("Cache-Control"), "no-store");

  // These cameras are added while the server is running, so the handler has to read the directory
  // again for each request.
  f.camera("front");
  f.file(f.camera("shed") + "/not-installed");
  const std::string front = R"({"deviceId":"camera:front","deviceName":"IP camera","name":"front","online":false})";
  const std::string shed =
      R"({"deviceId":"camera:shed","deviceName":"IP camera","name":"shed","online":false,"notInstalled":true})";
  // Only the exact value 1 includes cameras that are not installed. When the parameter is repeated
  // the first one decides: 0 then 1 leaves the shed out, 1 then 0 lists it.
  struct Case {
    const char* query;
    std::string body;
  } cases[] = {
      {"", "[" + front + "]\n"},
      {"?includeNotInstalled=1", "[" + front + "," + shed + "]\n"},
      {"?includeNotInstalled=true", "[" + front + "]\n"},
      {"?includeNotInstalled=", "[" + front + "]\n"},
      {"?includeNotInstalled=0&includeNotInstalled=1", "[" + front + "]\n"},
      {"?includeNotInstalled=1&includeNotInstalled=0", "[" + front + "," + shed + "]\n"},
  };
  for (const Case& c : cases) {
    auto a = curl({s.url(std::string("/api/cameras") + c.query)});
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
  }
}

TEST(CameraInventory, ContentRoutesOnlyInApplianceMode) {
  RuntimeFixture f;
  f.camera("front");
  f.root.write(platform::paths::OsVersionFile, "Vorn OS 3.1\n");
  DashboardOptions o;
  o.sys = &f.sys;
  o.stateDirectory = f.stateDir;
  auto files = std::make_shared<testing::MemoryFiles>();
  // Both rounds use the same options and files, so the mode alone explains the different answers.
  for (bool preview : {false, true}) {
    http::Server server(HandlerWithPairing(files, preview, nullptr, o));
    auto addr = server.listen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    auto list = curl({"http://" + *addr + "/api/cameras"});
    auto frame = curl({"http://" + *addr + "/api/cameras/front/frame"});
    auto caps = curl({"http://" + *addr + "/api/live/capabilities"});
    // The frame answers 404 in both modes, here because the route is absent and below for want of
    // a picture. It is the list and the capabilities that show whether the routes are there.
    if (preview) {
      EXPECT_EQ(list.status, 404);
      EXPECT_EQ(frame.status, 404);
      EXPECT_EQ(caps.status, 404);
    } else {
      EXPECT_EQ(list.status, 200);
      EXPECT_EQ(list.body, R"([{"deviceId":"camera:front","deviceName":"IP camera","name":"front","online":false}])" "\n");
      EXPECT_EQ(frame.status, 404) << "no picture yet";
      EXPECT_EQ(frame.header("Cache-Control"), "no-store");
      EXPECT_EQ(caps.status, 200);
    }
    server.shutdown();
  }
}

}  // namespace
}  // namespace vorn::backend
