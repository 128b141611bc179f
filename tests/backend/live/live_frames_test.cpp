/*
 * Requests live frames and video assets over real HTTP: files are put into a camera's runtime
 * directory, curl fetches them from a loopback port, and status, body and headers are compared. A
 * preview socket in the camera directory plays the recorder, so a test can read the word a handler
 * sends and decide when, or whether, the answering file appears. The three requests that wait
 * share one table, which is run with files that arrive, with files that never come and with a
 * client that leaves. The last two tests use no HTTP and check the default waits, the asset name
 * pattern and the wait that can be stopped.
 */
#include "backend/live/live_frames.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/cameras/camera_inventory.hpp"
#include "backend/live_fixture.hpp"
#include "http/http_time.hpp"
#include "support/curl.hpp"

namespace vorn::backend {
namespace {

using namespace live_testing;
using testing::curl;
using Steady = std::chrono::steady_clock;

// The content routes of this group on a loopback port, over a real clock.
struct LiveRoutes {
  // Declared before `s` so that it is destroyed after it: the handlers registered on `s` were
  // built from `f.sys`.
  RuntimeFixture f;
  Served s;
  // Both routes are registered before the server starts. Without an argument the default waits
  // apply, which are the ones checked in TheRealWaitsAndPattern.
  explicit LiveRoutes(LiveWaits waits = {}) {
    s.handle("GET /api/cameras/{camera}/frame", liveCameraFrame(f.sys, waits));
    s.handle("GET /api/cameras/{camera}/video/{asset}", liveVideoAsset(f.sys, waits));
    s.start();
  }
  // A file written now (the real clock) with `content`.
  static void put(const std::string& path, const std::string& content) {
    // The content goes to a temporary name in the same directory first, because a handler may be
    // polling for `path` at this very moment.
    std::string tmp = path + ".tmp";
    {
      // The inner block ends the stream's life, which flushes and closes the file before the
      // rename makes it visible.
      std::ofstream out(tmp, std::ios::binary);
      out << content;
    }
    // A rename within one directory replaces the target in one step, so a reader sees the old
    // file, no file or the whole new one, but no half-written one.
    std::filesystem::rename(tmp, path);
  }
  // Waits until `n` handlers have finished, for at most `limit`.
  bool finished(int n, std::chrono::milliseconds limit) {
    // Measured on the steady clock, so a change of the system time cannot stretch or cut the
    // limit.
    auto until = Steady::now() + limit;
    // More than `n` finished handlers also count as success. The count covers the life of the
    // server, so callers must allow for requests made earlier.
    while (s.finished() < n) {
      if (Steady::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// Only the length and the fill byte matter to these tests; the result has no JPEG structure, and
// the handler serves it as image/jpeg all the same.
std::string jpeg(std::size_t n, char fill) { return std::string(n, fill); }

TEST(LiveFrames, NotDirectVideoAnswersAtOnce) {
  LiveWaits waits;
  waits.frame = 60s;  // far beyond the bound below, so only a wait that never began passes
  LiveRoutes l(waits);
  std::string d = l.f.camera("cam");
  auto start = Steady::now();
  auto missing = curl({l.s.url("/api/cameras/cam/frame")});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header("Cache-Control"), "no-store");
  EXPECT_LT(Steady::now() - start, 30s) << "a camera without a preview socket is not waited for";

  // The two sizes tell which file was served. They also show that the minimum size of a grid image
  // does not apply to the main one, as 20 bytes are enough there.
  LiveRoutes::put(d + "/latest-sub.jpg", jpeg(1500, 's'));
  LiveRoutes::put(d + "/latest.jpg", jpeg(20, 'm'));
  // Only the exact value `main` selects latest.jpg. Other letter case, unknown values and no value
  // give the grid image, and of two `view` values the first one counts.
  struct Case {
    const char* query;
    std::size_t bytes;
  } cases[] = {{"", 1500}, {"?view=grid", 1500}, {"?view=MAIN", 1500}, {"?view=detail", 1500}, {"?view=main", 20},
               {"?view=grid&view=main", 1500}};
  for (const Case& c : cases) {
    auto a = curl({l.s.url(std::string("/api/cameras/cam/frame") + c.query)});
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body.size(), c.bytes) << c.query;
    EXPECT_EQ(a.header("Content-Type"), "image/jpeg") << c.query;
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.query;
  }
  EXPECT_EQ(curl({l.s.url("/api/cameras/Cam/frame")}).status, 404) << "invalid name";

  // Frames that are links to a file outside are not served, in either view.
  const std::string outside = std::filesystem::path(d).parent_path() / "outside-secret";
  // The target has 1500 bytes, enough for a grid image, so the 404 comes from the link and not
  // from the size.
  LiveRoutes::put(outside, jpeg(1500, 'x'));
  for (const char* name : {"/latest-sub.jpg", "/latest.jpg"}) {
    // The regular file has to go first, since a symlink cannot be created over an existing name.
    std::filesystem::remove(d + name);
    std::filesystem::create_symlink(outside, d + name);
  }
  for (const char* query : {"", "?view=main"}) EXPECT_EQ(curl({l.s.url(std::string("/api/cameras/cam/frame") + query)}).status, 404) << query;
}

TEST(LiveFrames, ServedAsAFileWithDatesAndRanges) {
  LiveRoutes l;
  std::string d = l.f.camera("cam");
  std::string body;
  // The repeating alphabet makes offsets recognisable: byte 26 is again 'a', and bytes 26 to 51
  // are one full run from 'a' to 'z'. At 2000 bytes the file is also large enough to be served as
  // a grid image.
  for (int i = 0; i < 2000; ++i) body.push_back(char('a' + i % 26));
  LiveRoutes::put(d + "/latest-sub.jpg", body);
  auto full = curl({l.s.url("/api/cameras/cam/frame")});
  ASSERT_EQ(full.status, 200);
  std::string modified = full.header("Last-Modified");
  ASSERT_FALSE(modified.empty());

  // The date is sent back exactly as received, so the file counts as unchanged and no body
  // follows.
  auto same = curl({"-H", "If-Modified-Since: " + modified, l.s.url("/api/cameras/cam/frame")});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");

  // HTTP ranges include both ends: 26-51 is 51 - 26 + 1 = 26 bytes, hence substr(26, 26).
  auto range = curl({"-r", "26-51", l.s.url("/api/cameras/cam/frame")});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, body.substr(26, 26));
  EXPECT_EQ(range.header("Content-Range"), "bytes 26-51/2000");

  // Two separate ranges cannot share one plain body, so the answer becomes a multipart one with a
  // part for each.
  auto multi = curl({"-r", "0-1,4-5", l.s.url("/api/cameras/cam/frame")});
  EXPECT_EQ(multi.status, 206);
  EXPECT_NE(multi.header("Content-Type").find("multipart/byteranges"), std::string::npos);

  // With -I curl's output is the header block, so the last check looks for the first letters of
  // the file rather than for an empty body.
  auto head = curl({"-I", l.s.url("/api/cameras/cam/frame")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "2000");
  EXPECT_EQ(head.body.find("abcdefghij"), std::string::npos) << "HEAD carries no body";
}

TEST(LiveVideo, AssetNamesAndMarkers) {
  LiveRoutes l;
  std::string d = l.f.camera("door");
  // The socket is what makes "door" a direct-video camera. "plain" below has the same playlist but
  // no socket, and its request ends in 404.
  PreviewSocket recorder(d + "/preview.sock");
  LiveRoutes::put(d + "/grid.m3u8", "#EXTM3U\n");
  LiveRoutes::put(d + "/grid-init.mp4", "init");
  LiveRoutes::put(d + "/grid-17.m4s", "seg");
  // An asset with a valid name but no content is answered like a missing one.
  LiveRoutes::put(d + "/main-init.mp4", "");
  LiveRoutes::put(d + "/other.m3u8", "#EXTM3U\n");
  LiveRoutes::put(d + "/grid-12.ts", "ts");
  // These two files mark the limit on the segment number: 20 digits are served, 21 are refused
  // although the file exists.
  LiveRoutes::put(d + "/grid-" + std::string(21, '1') + ".m4s", "long");
  LiveRoutes::put(d + "/grid-" + std::string(20, '1') + ".m4s", "twenty");
  // A directory under a valid segment name must not be opened as a file; it gets the same 404 as
  // grid-6.m4s, which does not exist at all.
  std::filesystem::create_directory(d + "/grid-5.m4s");
  // A link to a file outside the runtime directory is never followed.
  const std::string outside = std::filesystem::path(d).parent_path() / "outside-secret";
  LiveRoutes::put(outside, "root:x:0:0\n");
  std::filesystem::create_symlink(outside, d + "/grid-9.m4s");
  l.f.camera("plain");
  LiveRoutes::put(l.f.cameraDir("plain") + "/grid.m3u8", "#EXTM3U\n");

  // A null `type` marks the refusals, for which the content headers are not compared.
  struct Case {
    const char* path;
    int status;
    const char* type;
    std::string body;
  } cases[] = {
      {"/api/cameras/door/video/grid.m3u8", 200, "application/vnd.apple.mpegurl", "#EXTM3U\n"},
      {"/api/cameras/door/video/grid-init.mp4", 200, "video/mp4", "init"},
      {"/api/cameras/door/video/grid-17.m4s", 200, "video/iso.segment", "seg"},
      {"/api/cameras/door/video/grid-11111111111111111111.m4s", 200, "video/iso.segment", "twenty"},
      {"/api/cameras/door/video/grid-111111111111111111111.m4s", 404, nullptr, "404 page not found\n"},
      {"/api/cameras/door/video/grid-12.ts", 404, nullptr, "404 page not found\n"},
      {"/api/cameras/door/video/other.m3u8", 404, nullptr, "404 page not found\n"},
      {"/api/cameras/door/video/main-init.mp4", 404, nullptr, "404 page not found\n"},
      {"/api/cameras/door/video/grid-5.m4s", 404, nullptr, "404 page not found\n"},
      {"/api/cameras/door/video/grid-6.m4s", 404, nullptr, "404 page not found\n"},
      {"/api/cameras/door/video/grid-9.m4s", 404, nullptr, "404 page not found\n"},
      {"/api/cameras/plain/video/grid.m3u8", 404, nullptr, "404 page not found\n"},
      {"/api/cameras/Door/video/grid.m3u8", 404, nullptr, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto a = curl({l.s.url(c.path)});
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    if (c.type) {
      EXPECT_EQ(a.header("Content-Type"), c.type) << c.path;
      EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.path;
    }
  }

  // The markers are looked at before the name.
  for (const char* marker : {"not-installed", "video-loss"}) {
    // The marker is an empty file; its presence alone turns the answer into 503. other.m3u8, a 404
    // in the table above, becomes 503 as well, which proves the order of the two checks.
    l.f.file(d + "/" + marker, 0, 0s, WallClock::now());
    for (const char* asset : {"grid.m3u8", "other.m3u8"}) {
      auto a = curl({l.s.url(std::string("/api/cameras/door/video/") + asset)});
      EXPECT_EQ(a.status, 503) << marker << " " << asset;
      EXPECT_EQ(a.body, "Camera video is unavailable.\n");
    }
    // Removed again so that the second marker is tested by itself.
    std::filesystem::remove(d + "/" + marker);
  }
}

TEST(LiveVideo, SingleStreamServesTheGridPlaylistWithoutAsking) {
  LiveRoutes l;
  std::string d = l.f.camera("door");
  // The socket is present so that a request for main video would be received and noticed at the
  // end of the test.
  PreviewSocket recorder(d + "/preview.sock");
  LiveRoutes::put(d + "/single-stream", "");
  LiveRoutes::put(d + "/grid.m3u8", "#EXTM3U\n#grid\n");
  // Both playlists exist and are not empty, so the body shows that the marker, and not a missing
  // main.m3u8, led to the grid playlist.
  LiveRoutes::put(d + "/main.m3u8", "#EXTM3U\n#stale main\n");
  auto a = curl({l.s.url("/api/cameras/door/video/main.m3u8")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "#EXTM3U\n#grid\n");
  // curl has already returned, so a word sent while the request was handled would be waiting in
  // the socket by now; 200ms of silence is enough.
  EXPECT_EQ(recorder.receive(200ms), "") << "no main-video request for a single-stream camera";
}

// The waits of a direct-video camera, frames and playlists alike: each asks the recorder
// once, serves what appears, gives up after its own wait, and ends when its client leaves.
struct Wait {
  const char* name;
  const char* path;
  const char* word;  // what the recorder is asked
  const char* file;  // what the recorder writes in answer
  std::string content;  // the least it takes to count (a grid image is at least 1024 bytes)
};
// GiveUpAfterTheirWait pairs its outcomes with these rows by index, so a row added or moved here
// needs the same change there.
const Wait Waits[] = {
    {"grid frame", "/api/cameras/door/frame", "grid-jpeg", "latest-sub.jpg", std::string(1024, 'x')},
    {"main frame", "/api/cameras/door/frame?view=main", "main-jpeg", "latest.jpg", "x"},
    {"main playlist", "/api/cameras/door/video/main.m3u8", "main-video", "main.m3u8", "#EXTM3U\n#main\n"},
};

// The direct-video camera "door" behind routes whose frame and playlist waits are both `wait`.
struct DirectCamera {
  // Members are initialised in the order of their declaration, and each needs the one before: `d`
  // is a directory made by `l.f`, and the socket is bound inside `d`. Destruction runs the other
  // way, so the socket goes before the runtime directory.
  explicit DirectCamera(std::chrono::milliseconds wait) : l(both(wait)), d(l.f.camera("door")), recorder(d + "/preview.sock") {}
  static LiveWaits both(std::chrono::milliseconds wait) {
    LiveWaits w;
    w.frame = w.playlist = wait;
    return w;
  }
  LiveRoutes l;
  std::string d;
  PreviewSocket recorder;
};

TEST(LiveWaits, AskTheRecorderAndServeWhatAppears) {
  for (const Wait& c : Waits) {
    SCOPED_TRACE(c.name);
    // A generous wait: the request ends as soon as the file appears, so the full six seconds pass
    // only on failure.
    DirectCamera cam(6s);
    // The names bind to the members of DirectCamera by position and refer to `cam` itself, so they
    // must follow its declaration order.
    auto& [l, d, recorder] = cam;
    std::string word;
    // The file appears only once the request has come.
    std::thread stand([&] {
      // Blocks until the handler has asked, which is why the recorder needs its own thread while
      // curl waits for the answer below.
      word = recorder.receive();
      LiveRoutes::put(d + "/" + c.file, c.content);
    });
    auto a = curl({l.s.url(c.path)});
    // `word` is written by the thread, so it may be read only after the join.
    stand.join();
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.content);
  }
}

TEST(LiveWaits, GiveUpAfterTheirWait) {
  // One outcome for each row of `Waits`, in the same order: a frame that never comes is a 404, a
  // playlist that never comes a 503.
  const std::pair<int, const char*> outcomes[] = {
      {404, "404 page not found\n"}, {404, "404 page not found\n"}, {503, "Live video is starting.\n"}};
  for (size_t i = 0; i < std::size(Waits); ++i) {
    const Wait& c = Waits[i];
    const auto [status, body] = outcomes[i];
    SCOPED_TRACE(c.name);
    DirectCamera cam(600ms);
    auto& [l, d, recorder] = cam;
    // An empty main.m3u8 exists from the start, so the playlist handler has to look at the content
    // and not just at the name.
    LiveRoutes::put(d + "/main.m3u8", "");  // a playlist that never becomes ready
    auto start = Steady::now();
    auto a = curl({l.s.url(c.path)});
    // Only the lower bound is checked, as a loaded machine may take longer; an answer before 600ms
    // would mean the wait was cut short.
    EXPECT_GE(Steady::now() - start, 600ms);
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.body, body);
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    // The word was sent during the request and has been waiting in the socket since, so it can be
    // read after the answer.
    EXPECT_EQ(recorder.receive(), c.word);
    // A socket nobody reads any more: the request is still answered after its wait.
    ::shutdown(recorder.fd(), SHUT_RDWR);
    EXPECT_EQ(curl({l.s.url(c.path)}).status, status);
  }
}

TEST(LiveWaits, EndWhenTheClientLeaves) {
  for (const Wait& c : Waits) {
    SCOPED_TRACE(c.name);
    DirectCamera cam(60s);
    // curl gives up after 0.4s, long before the 60s wait is over. A handler that finishes within
    // the 20s below can therefore only have noticed that its client left.
    auto a = curl({"--max-time", "0.4", cam.l.s.url(c.path)});
    EXPECT_NE(a.exitCode, 0);
    EXPECT_TRUE(cam.l.finished(1, 20s)) << "the handler still waits after its client left";
  }
}

TEST(LiveVideo, TheRealWaitsAndPattern) {
  // Pins the defaults, since the tests above replace the frame and playlist waits with their own
  // and would not notice a change.
  LiveWaits w;
  EXPECT_EQ(w.step, 125ms);
  EXPECT_EQ(w.frame, 2200ms);
  EXPECT_EQ(w.playlist, 6s);
  EXPECT_EQ(w.previewRequest, 100ms);
  // Names the route table cannot send: the check is anchored at both ends.
  for (const char* name : {"xgrid.m3u8", "grid.m3u8.bak", "grid.m3u8\n", "main-.m4s", "main-1.m4s/x", "../grid.m3u8"})
    EXPECT_FALSE(liveAssetName().matches(name)) << name;
  // One accepted name of each kind, playlist, init segment and numbered segment, so a pattern that
  // refuses everything fails too. Zero is a valid segment number.
  for (const char* name : {"grid.m3u8", "main-init.mp4", "main-0.m4s"}) EXPECT_TRUE(liveAssetName().matches(name)) << name;
}

TEST(LiveVideo, WaitForPreviewEndsWithItsContext) {
  auto [ctx, stop] = tasks::Context().withCancel();
  // An undisturbed wait runs its full time and returns true; false is kept for a context that has
  // ended.
  EXPECT_TRUE(waitForPreview(ctx, 1ms));
  stop.request_stop();
  auto start = Steady::now();
  // The context is stopped before the call, so the wait must return at once. The 25s bound is half
  // of the requested time, which leaves room for a slow machine but not for a full wait.
  EXPECT_FALSE(waitForPreview(ctx, 50s));
  EXPECT_LT(Steady::now() - start, 25s);
}

}  // namespace
}  // namespace vorn::backend
