/*
 * Checks how Guard incidents are stored and how their clips, original copies and thumbnails are
 * made, using real files in a temporary root and, where it is installed, the real ffmpeg. An
 * incident enters the monitor's list under its mutex together with a photo. Later steps look it up
 * by id, add a clip or an original beside the photo and set the matching ready flag. Several tests
 * call those later steps directly on the test thread, so results are final when the call returns;
 * those that go through the queue have to poll instead. Tests then compare memory, state.json and
 * the directory, since all three must agree after a success or a failure.
 */
#include "backend/guard/guard_events.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backend/guard/guard_store.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "support/image_size.hpp"
#include "support/log_capture.hpp"
#include "support/missing.hpp"
#include "support/temp_root.hpp"
#include "support/test_images.hpp"
#include "support/time_scale.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using namespace std::chrono_literals;
using vorn::testing::TempRoot;

// A fixed rule whose id, name and mode reappear in the incident as its rule, name and kind, which
// the retention test compares.
guardRule frontRule() {
  guardRule r;
  r.id = "RULEAAAAAAAAAAAAAAAAAAAAAA";
  r.camera = "front";
  r.name = "Driveway";
  r.mode = "motion";
  return r;
}

// Looks at the host's own path, not the temporary root; linkProgram then makes the same path
// resolve inside the root.
bool haveFfmpeg() { return ::access(std::string(paths::Ffmpeg).c_str(), X_OK) == 0; }

// Places a symlink under the root at the program's usual absolute path, pointing to the host's
// copy. A failure to create the link goes into the error code and is not reported here.
void linkProgram(const TempRoot& root, std::string_view absolute) {
  fs::path at = root.path(absolute);
  fs::create_directories(at.parent_path());
  std::error_code ec;
  fs::create_symlink(std::string(absolute), at, ec);
}

// A monitor opened on a state directory inside its own temporary root. Member order matters: each
// initializer uses the members above it, and destruction runs backwards, so this reference to the
// monitor goes before the directory does. The open can yield null, so tests assert m before using
// it.
struct Guard {
  TempRoot root;
  platform::System sys = root.system();
  std::string state = root.dir().string() + "/state";
  std::shared_ptr<guardMonitor> m = guardMonitor::open(sys, state);

  // Builds the path only; the file need not exist, which lets tests ask for absent ones.
  std::string file(const std::string& id, std::string_view suffix) const {
    return guardEventFile(m->directory, id, suffix);
  }
  // Holds the monitor's mutex across addEvent. A failed add is recorded as a test failure but
  // returns an empty incident, so the calling test carries on.
  guardEvent add(std::string_view jpeg = "photo") {
    std::lock_guard lock(m->mu);
    auto e = addEvent(*m, std::chrono::system_clock::now(), jpeg, frontRule());
    EXPECT_TRUE(e) << e.error().text();
    return e ? *e : guardEvent{};
  }
  // Returns a copy taken under the lock, so callers can inspect it while the worker goes on
  // changing the list. An id that is not in the list gives nullopt.
  std::optional<guardEvent> event(const std::string& id) {
    std::lock_guard lock(m->mu);
    for (const guardEvent& e : m->state.events)
      if (e.id == id) return e;
    return std::nullopt;
  }
  // Waits until `done` holds for the incident (or the wait ends).
  template <class F>
  bool waitFor(const std::string& id, F done, std::chrono::seconds limit = 60s) {
    // The steady clock keeps the limit immune to wall clock changes, and the scaling stretches it
    // for slow runs.
    const auto until = std::chrono::steady_clock::now() + testing::scaled(limit);
    while (std::chrono::steady_clock::now() < until) {
      // The mutex is taken and released inside event() on each poll, so the worker can update the
      // incident between polls. An id that is not in the list keeps polling until the limit.
      if (auto e = event(id); e && done(*e)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Collects the names that start with a dot. The tests expect none once work on an incident has
  // ended, whether it succeeded or not.
  std::set<std::string> leftovers() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(m->directory)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".", 0) == 0) out.insert(name);
    }
    return out;
  }
};

TEST(GuardEvents, RecordKeysInOrderWithEmptyOnesLeftOut) {
  guardEvent e;
  e.id = "EVENTAAAAAAAAAAAAAAAAAAAAA";
  e.sequence = 7;
  e.rule = "R";
  e.camera = "front";
  e.name = "Door";
  e.at = *timefmt::ParseRFC3339("2026-03-02T23:30:00Z");
  e.kind = "motion";
  e.clipReady = true;
  const std::string plain = json::Encode(e.toJson().value());
  // The first 71 characters end inside the camera value, after "fr", which pins the order of the
  // first four keys without depending on how the time is written.
  EXPECT_EQ(plain.substr(0, 71), R"({"id":"EVENTAAAAAAAAAAAAAAAAAAAAA","sequence":7,"rule":"R","camera":"fr)");
  // With clipReady directly after kind, the unset label, confidence, plate and faceLabel are shown
  // to be left out, while the ready flags are written even when false. The closing brace makes
  // cloudSent the last key.
  EXPECT_NE(plain.find(R"("kind":"motion","clipReady":true,"originalReady":false,"cloudSent":false})"),
            std::string::npos)
      << plain;
  e.label = "person";
  e.confidence = 0.75;
  e.plate = "AB123";
  e.faceLabel = "Unknown Stranger";
  const std::string full = json::Encode(e.toJson().value());
  EXPECT_NE(full.find(R"("kind":"motion","label":"person","confidence":0.75,"plate":"AB123",)"
                      R"("faceLabel":"Unknown Stranger","clipReady":true)"),
            std::string::npos)
      << full;

  // Encoding the parsed record again and comparing the text covers every key written above,
  // including order and number format.
  auto back = readGuardEvent(*json::Parse(full));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(json::Encode(back->toJson().value()), full);
  // A time that does not parse and a sequence given as a string make the whole record fail;
  // neither falls back to a default.
  EXPECT_FALSE(readGuardEvent(*json::Parse(R"({"id":"X","at":"yesterday"})")));
  EXPECT_FALSE(readGuardEvent(*json::Parse(R"({"id":"X","sequence":"3"})")));
}

TEST(GuardEvents, TheNewest200AreKeptAndTheOldestGoesWithItsFiles) {
  Guard g;
  ASSERT_TRUE(g.m);
  std::vector<guardEvent> added;
  // Fills the list exactly to its limit, so the next add is the first that has to drop one.
  for (int i = 0; i < 200; ++i) added.push_back(g.add());
  const guardEvent& oldest = added.front();
  // Adding an incident writes only its photo, so the other two files are planted here to show that
  // dropping the incident removes all three.
  for (std::string_view suffix : {GuardClipSuffix, GuardOriginalSuffix}) g.root.write("/state/guard/" + oldest.id + std::string(suffix), "x");
  ASSERT_TRUE(fs::exists(g.file(oldest.id, GuardPhotoSuffix)));

  const guardEvent newest = g.add();
  EXPECT_EQ(newest.sequence, 201);
  {
    std::lock_guard lock(g.m->mu);
    EXPECT_EQ(g.m->state.events.size(), 200u);
    // The sequence counts incidents ever added, not those held: 200 remain, yet the counter stands
    // at 201.
    EXPECT_EQ(g.m->state.sequence, 201);
    // The list runs from oldest to newest, so after one drop the second incident added is at the
    // front.
    EXPECT_EQ(g.m->state.events.front().id, added[1].id);
    EXPECT_EQ(g.m->state.events.back().id, newest.id);
  }
  for (std::string_view suffix : {GuardPhotoSuffix, GuardClipSuffix, GuardOriginalSuffix})
    EXPECT_FALSE(fs::exists(g.file(oldest.id, suffix))) << suffix;
  EXPECT_TRUE(fs::exists(g.file(added[1].id, GuardPhotoSuffix)));
  EXPECT_TRUE(guardID().fullMatch(newest.id));
  EXPECT_EQ(newest.rule, frontRule().id);
  EXPECT_EQ(newest.name, "Driveway");
  EXPECT_EQ(newest.kind, "motion");

  struct stat st {};
  ASSERT_EQ(::stat(g.file(newest.id, GuardPhotoSuffix).c_str(), &st), 0);
  // The mask keeps just the permission bits; the photo must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(g.root.read("/state/guard/" + newest.id + ".jpg"), "photo");
  EXPECT_TRUE(g.leftovers().empty());

  // The kept list survives a restart as written.
  auto again = guardMonitor::open(g.sys, g.state);
  ASSERT_TRUE(again);
  // Comparing the reloaded state with the file as text shows that loading neither loses nor
  // reorders anything.
  EXPECT_EQ(json::Encode(again->state.toJson().value()), g.root.read("/state/guard/state.json"));
  EXPECT_EQ(again->state.events.size(), 200u);
}

TEST(GuardEvents, AFailedIncidentLeavesNothing) {
  {
    // The photo cannot be written: its directory is gone.
    Guard g;
    ASSERT_TRUE(g.m);
    // Built directly, the monitor uses the given directory as it is and, unlike with open(),
    // nothing has created it, so the photo write fails.
    guardMonitor lost(g.sys, g.m->directory + "/missing", {});
    std::lock_guard lock(lost.mu);
    EXPECT_FALSE(addEvent(lost, std::chrono::system_clock::now(), "photo", frontRule()));
    EXPECT_TRUE(lost.state.events.empty());
    // A failed add must not use up a sequence number.
    EXPECT_EQ(lost.state.sequence, 0);
  }
  {
    // The state cannot be saved: a directory stands where state.json goes.
    Guard g;
    ASSERT_TRUE(g.m);
    const guardEvent first = g.add();
    // The regular file has to go first, because create_directory cannot replace it.
    fs::remove(g.m->directory + "/state.json");
    fs::create_directory(g.m->directory + "/state.json");
    std::lock_guard lock(g.m->mu);
    EXPECT_FALSE(addEvent(*g.m, std::chrono::system_clock::now(), "photo", frontRule()));
    // The second incident must be taken back out of memory, with the counter back at 1, or memory
    // would hold an incident that was never saved.
    ASSERT_EQ(g.m->state.events.size(), 1u);
    EXPECT_EQ(g.m->state.events.front().id, first.id);
    EXPECT_EQ(g.m->state.sequence, 1);
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(g.m->directory)) files.insert(e.path().filename().string());
    // Comparing the full set of names also catches the second incident's photo and any temporary
    // file; only the first photo and the blocking directory may remain.
    EXPECT_EQ(files, (std::set<std::string>{first.id + ".jpg", "state.json"}));
  }
}

// One sampled frame; `quality` varies the bytes.
std::shared_ptr<const std::string> frame(int quality) {
  return std::make_shared<const std::string>(testing::MakeJpeg(320, 180, 50 + quality));
}

// The clip worker with the real ffmpeg: a preview clip for a clip of frames, nothing for a
// clip of one frame, and no original when the camera has no runtime directory.
TEST(GuardEvents, PreviewClipsFromTheSampledFrames) {
  if (!haveFfmpeg()) VORN_SKIP_MISSING() << "ffmpeg is not installed";
  Guard g;
  ASSERT_TRUE(g.m);
  for (auto p : {paths::Ffmpeg, paths::Ffprobe, paths::CaptionFont}) linkProgram(g.root, p);
  const guardEvent single = g.add();
  const guardEvent several = g.add();
  // The single-frame clip is offered first on purpose: the wait below watches only the second one,
  // and queue order then proves this one was dealt with.
  ASSERT_TRUE(g.m->clips.offer({single.id, "front", single.at, {frame(0)}}));
  ASSERT_TRUE(g.m->clips.offer({several.id, "front", several.at, {frame(0), frame(0), frame(0), frame(0)}}));
  // Clips are made one after another: once the second is ready the first was handled.
  ASSERT_TRUE(g.waitFor(several.id, [](const guardEvent& e) { return e.clipReady; }));
  EXPECT_FALSE(g.event(single.id)->clipReady);
  EXPECT_FALSE(g.event(single.id)->originalReady);
  EXPECT_FALSE(fs::exists(g.file(single.id, GuardClipSuffix)));
  // The sampled frames are 320x180, so the preview is scaled up to twice their size.
  EXPECT_EQ(testing::ImageSize(g.file(several.id, GuardClipSuffix)), std::make_pair(640, 360));
  EXPECT_FALSE(g.event(several.id)->originalReady) << "no runtime directory, no original";
  auto saved = json::Parse(g.root.read("/state/guard/state.json"));
  ASSERT_TRUE(saved);
  // Index 1 is the second incident added; the flag must reach the disk and not just memory.
  EXPECT_EQ((*saved)["events"][1]["clipReady"], true);
  // The ready flag can become visible while the worker is still busy with that incident, so the
  // worker is stopped before the directory is scanned.
  g.m->clips.stop();
  EXPECT_TRUE(g.leftovers().empty());

  // A clip whose incident is no longer kept leaves no file behind; a failed encode is logged.
  Guard h;
  ASSERT_TRUE(h.m);
  linkProgram(h.root, paths::CaptionFont);
  h.root.write(std::string(paths::Ffmpeg), "#!/bin/sh\necho 'no encoder' >&2\nexit 1\n", 0755);
  const guardEvent kept = h.add();
  // No camera name, so the original capture that follows has no runtime directory to wait on.
  auto lines = testing::linesLoggedBy([&] {
    // Called directly instead of through the queue, so both log lines are written before the
    // capture ends.
    processGuardClip(*h.m, tasks::Context(), {"GONEAAAAAAAAAAAAAAAAAAAAAA", "", kept.at, {frame(0), frame(1)}});
    processGuardClip(*h.m, tasks::Context(), {kept.id, "", kept.at, {frame(0), frame(1)}});
  });
  // One line per call: the encode is attempted even for the id that is not in the list.
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines)
    EXPECT_NE(line.find("Guard incident clip: exit status 1: no encoder"), std::string::npos) << line;
  EXPECT_FALSE(h.event(kept.id)->clipReady);
  EXPECT_TRUE(h.leftovers().empty());
}

TEST(GuardEvents, TheClipQueueHoldsEight) {
  TempRoot root;
  // Built without open(), so no worker takes clips off the queue.
  guardMonitor m(root.system(), root.dir().string(), {});
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(m.clips.offer({"ID" + std::to_string(i), "front", {}, {frame(0), frame(0)}})) << i;
  // With eight clips waiting, the ninth is refused at once instead of blocking the caller.
  EXPECT_FALSE(m.clips.offer({"ID8", "front", {}, {frame(0), frame(0)}}));
  m.clips.stop();
  EXPECT_FALSE(m.clips.offer({"ID9", "front", {}, {}})) << "a stopped worker takes nothing";
  m.clips.start(m);  // never starts again after a stop
}

// A real datagram socket where the recorder listens for preview requests.
class PreviewSocket {
 public:
  explicit PreviewSocket(const std::string& path) {
    // A datagram socket keeps message boundaries, so one recv yields one whole request word.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Records whether both the socket and the bind worked; a constructor cannot use ASSERT to stop
    // the test, so the test checks ok() itself.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The 50 ms receive timeout lets the loop look at stop_ again. Without it the thread could sit
    // in recv forever and the destructor's join would hang.
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[64];
      while (!stop_) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A timeout returns -1 and an empty datagram returns 0; neither is recorded as a word.
        if (n <= 0) continue;
        std::lock_guard lock(mu_);
        words_.emplace_back(buf, std::size_t(n));
      }
    });
  }
  // The thread must have ended before the descriptor is closed, or it could call recv on a closed
  // or reused number.
  ~PreviewSocket() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Returns a copy under the lock, because the thread may still be appending.
  std::vector<std::string> words() {
    std::lock_guard lock(mu_);
    return words_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  // Atomic because the destructor sets it while the receiving thread reads it.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> words_;
  std::thread thread_;
};

// A finished live playlist of `seconds` one-second segments, as the recorder writes them.
void makeLivePlaylist(const std::string& dir, const std::string& name, int seconds) {
  // Segments can only be cut at keyframes: 10 frames a second with a keyframe every 10 frames
  // gives one each second, matching the one-second segment length. List size 0 keeps every segment
  // in the playlist, so 4 seconds give four.
  const std::string cmd = std::string(paths::Ffmpeg) +
                          " -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=640x480:rate=10 -t " +
                          std::to_string(seconds) +
                          " -c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p -f hls -hls_time 1 "
                          "-hls_list_size 0 -hls_segment_filename " + dir + "/" + name + "-%d.ts " + dir + "/" + name +
                          ".m3u8";
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(GuardEvents, OriginalCopiedFromTheLivePlaylist) {
  if (!haveFfmpeg()) VORN_SKIP_MISSING() << "ffmpeg is not installed";
  struct Case {
    const char* what;
    bool singleStream;
    const char* playlist;
  } cases[] = {
      {"two streams: the main playlist", false, "main"},
      {"single-stream camera: the grid playlist", true, "grid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Guard g;
    ASSERT_TRUE(g.m);
    for (auto p : {paths::Ffmpeg, paths::Ffprobe, paths::CaptionFont}) linkProgram(g.root, p);
    const std::string runtime = g.root.path(std::string(paths::CameraRuntimePrefix) + "front");
    fs::create_directories(runtime);
    // The marker file's presence alone selects the grid playlist; its content is empty.
    if (c.singleStream) g.root.write(std::string(paths::CameraRuntimePrefix) + "front/single-stream", "");
    // The other playlist is a decoy that is not a playlist at all.
    g.root.write(std::string(paths::CameraRuntimePrefix) + "front/" + (c.singleStream ? "main" : "grid") + ".m3u8",
                 "not a playlist");
    makeLivePlaylist(runtime, c.playlist, 4);
    // Bound before the capture starts, so that requests sent during it have a receiver.
    PreviewSocket recorder(runtime + "/preview.sock");
    ASSERT_TRUE(recorder.ok());

    const guardEvent e = g.add(testing::MakeJpeg(320, 180));
    // Only the original is captured here, which is why clipReady must still be false afterwards.
    captureOriginal(*g.m, tasks::Context(), {e.id, "front", e.at, {frame(0), frame(1)}});
    const auto got = g.event(e.id);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->originalReady);
    EXPECT_FALSE(got->clipReady);
    // The original keeps the stream's own 4:3 size.
    EXPECT_EQ(testing::ImageSize(g.file(e.id, GuardOriginalSuffix)), std::make_pair(640, 480));
    // The photo is now the original's first frame, stretched to 16:9 at its height.
    EXPECT_EQ(testing::ImageSize(g.file(e.id, GuardPhotoSuffix)), std::make_pair(852, 480));
    ASSERT_FALSE(recorder.words().empty());
    // The requested word is the same in both cases, even when the grid playlist is the one copied.
    for (const std::string& w : recorder.words()) EXPECT_EQ(w, "main-video");
    EXPECT_TRUE(g.leftovers().empty());
    auto saved = json::Parse(g.root.read("/state/guard/state.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["events"][0]["originalReady"], true);
  }
}

TEST(GuardEvents, OriginalGivesUpQuietly) {
  if (!haveFfmpeg()) VORN_SKIP_MISSING() << "ffmpeg is not installed";
  Guard g;
  ASSERT_TRUE(g.m);
  for (auto p : {paths::Ffmpeg, paths::Ffprobe}) linkProgram(g.root, p);
  const std::string runtime = g.root.path(std::string(paths::CameraRuntimePrefix) + "front");
  fs::create_directories(runtime);
  const guardEvent e = g.add();

  // A stale playlist never becomes ready; the context's end stops the wait early.
  makeLivePlaylist(runtime, "main", 2);
  // Only the modification time is changed: the playlist is complete and valid, but an hour old.
  const auto old = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(runtime + "/main.m3u8", old);
  auto [ctx, stop] = tasks::Context().withCancel();
  // Ends the context from another thread, because the capture below blocks this one while it
  // waits.
  std::thread canceller([&stop] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  captureOriginal(*g.m, ctx, {e.id, "front", e.at, {frame(0), frame(1)}});
  // The thread must be joined before its object is destroyed, and it uses stop by reference.
  canceller.join();
  EXPECT_FALSE(g.event(e.id)->originalReady);

  // A fresh playlist of an incident no longer kept: nothing is kept either.
  makeLivePlaylist(runtime, "main", 2);
  captureOriginal(*g.m, tasks::Context(), {"GONEAAAAAAAAAAAAAAAAAAAAAA", "front", e.at, {frame(0), frame(1)}});
  EXPECT_FALSE(fs::exists(g.file("GONEAAAAAAAAAAAAAAAAAAAAAA", GuardOriginalSuffix)));
  EXPECT_TRUE(g.leftovers().empty());
}

TEST(GuardEvents, PhotoThumbnails) {
  TempRoot root;
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"a wide photo", testing::MakeJpeg(1280, 720), true},
      {"a small photo is scaled up", testing::MakeJpeg(64, 48), true},
      {"a PNG is not an incident photo", testing::MakePng(64, 48), false},
      {"truncated", testing::MakeJpeg(640, 360).substr(0, 200), false},
      {"not a picture", "hello", false},
  };
  for (const Case& c : cases) {
    const std::string file = root.write("/photo.jpg", c.bytes);
    auto thumb = guardPhotoThumbnail(file);
    EXPECT_EQ(thumb.ok(), c.ok) << c.what;
    if (!thumb) {
      // Every kind of bad picture gives the same message, so callers cannot tell the causes apart.
      EXPECT_EQ(thumb.error().text(), "photo unavailable") << c.what;
      continue;
    }
    const std::string out = root.write("/thumb.jpg", *thumb);
    // The size is fixed whatever the source: 1280x720 shrinks, while 64x48 grows and changes from
    // 4:3 to 16:9.
    EXPECT_EQ(testing::ImageSize(out), std::make_pair(480, 270)) << c.what;
  }
  // A missing file is reported as an error result too, not as an exception.
  EXPECT_FALSE(guardPhotoThumbnail(root.dir().string() + "/missing.jpg"));
}

}  // namespace
}  // namespace vorn::backend
