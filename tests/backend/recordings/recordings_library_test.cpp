/*
 * Checks the recordings routes over HTTP with curl and, below them, the functions for clip names,
 * cursors and directory scans. Clips are made on a test volume with names that encode their
 * minute, so the expected order and page limits can be worked out from the index. A listing page
 * carries a cursor in a response header, which the next request sends back as "after". Playback,
 * codec and download requests then open a single clip by camera and name. The last tests cover the
 * clip length setting, passed to a helper over a socket, and which routes a preview server leaves
 * out.
 */
#include "backend/recordings/recordings_library.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <thread>
#include <atomic>

#include <gtest/gtest.h>

#include "backend/recordings/media_brand.hpp"
#include "backend/shell/router.hpp"
#include "http/server.hpp"
#include "backend/recordings_fixture.hpp"
#include "crypto/encoding.hpp"
#include "json/read.hpp"
#include "support/curl.hpp"
#include "support/fake_helper.hpp"
#include "support/memory_files.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

using namespace recordings_testing;
using live_testing::Served;
using testing::curl;

// "20260101T000000Z-RUNID-C-000001.mp4" shifted by `minutes`.
std::string clipName(int minutes, std::string_view run = "RUNA", bool continuous = true) {
  // The base is 2026-01-01T00:00:00Z and the sequence number is minutes + 1. So clipName(3) is
  // 20260101T000300Z-RUNA-C-000004.mp4, and -1 gives 23:59 on the day before with sequence 000000.
  // A higher index therefore means a newer clip as long as the time is read from the name.
  auto t = WallClock::time_point(std::chrono::seconds(1'767'225'600)) + std::chrono::minutes(minutes);
  std::time_t tt = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  char seq[16];
  std::snprintf(seq, sizeof seq, "%06d", minutes + 1);
  return std::string(buf) + "-" + std::string(run) + (continuous ? "-C-" : "-") + seq + ".mp4";
}

struct stat statOf(std::int64_t size, WallClock::time_point mtime) {
  struct stat st {};
  st.st_size = size;
  // The time is split into whole seconds and the nanoseconds left over, as a stat result holds it.
  // Nothing is rounded, so a time ending in .123456789 can be expected back unchanged.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  st.st_mtim.tv_sec = ns / 1'000'000'000;
  st.st_mtim.tv_nsec = ns % 1'000'000'000;
  return st;
}

WallClock::time_point at(std::string_view text) { return *timefmt::ParseRFC3339(text); }

// A body that does not parse is recorded as a failure, and the caller then works on a default
// value.
json::Value parsed(const std::string& body) {
  auto v = json::ParseFirst(body);
  EXPECT_TRUE(v.ok()) << body;
  return v ? *v : json::Value();
}

TEST(RecordingClips, TimeComesFromTheNameOnlyForContinuousClipsWithAValidStamp) {
  const auto mtime = at("2026-03-04T05:06:07.123456789Z");
  struct Case {
    std::string name, at, kind;
  } cases[] = {
      {"20261221T135500Z-ABC-C-000001.mp4", "2026-12-21T13:55:00Z", "estimated-start"},
      {"20261221T135500Z-ABC-000001.mp4", "2026-03-04T05:06:07.123456789Z", "saved"},
      {"20260231T135500Z-ABC-C-000001.mp4", "2026-03-04T05:06:07.123456789Z", "saved"},
      {"20261221T246000Z-ABC-C-000001.mp4", "2026-03-04T05:06:07.123456789Z", "saved"},
  };
  // The file time is used when the "-C-" marker is missing, when the date does not exist (31
  // February) or when the clock is out of range (24:60). The JSON is compared as text, so field
  // order counts too.
  for (const Case& c : cases) {
    recordedClip clip = describeClip("door", c.name, statOf(42, mtime));
    EXPECT_EQ(timefmt::FormatRFC3339Nano(clip.At), c.at) << c.name;
    EXPECT_EQ(clip.TimeKind, c.kind) << c.name;
    EXPECT_EQ(clip.Bytes, 42);
    EXPECT_EQ(clip.toJson().text(), "{\"camera\":\"door\",\"name\":\"" + c.name + "\",\"at\":\"" + c.at +
                                        "\",\"timeKind\":\"" + c.kind + "\",\"bytes\":42}");
  }
  // A negative result puts the first argument earlier in the list. The two clips are brought
  // closer one field at a time, so each check rests on the next key: time descending, then camera,
  // then name ascending.
  recordedClip a{"b", "x", at("2026-01-01T00:00:02Z"), "saved", 1}, b{"a", "x", at("2026-01-01T00:00:01Z"), "saved", 1};
  EXPECT_LT(compareClips(a, b), 0) << "newer first whatever the camera";
  b.At = a.At;
  EXPECT_GT(compareClips(a, b), 0) << "same time: camera order";
  b.Camera = "b";
  b.Name = "y";
  EXPECT_LT(compareClips(a, b), 0) << "then name order";
  EXPECT_EQ(compareClips(a, a), 0);
}

TEST(RecordingClips, CursorValidation) {
  // The time differs from the one in the name by half a second, so the round trip shows that the
  // cursor carries the time itself and does not take it again from the name.
  recordedClip clip{"door", clipName(3), at("2026-01-01T00:03:00.5Z"), "estimated-start", 99};
  const std::string good = encodeRecordingCursor(clip);
  auto back = decodeRecordingCursor(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, clip);
  // Wraps handwritten JSON in the cursor's own encoding, so that a case fails on its content and
  // not on its base64.
  auto raw = [](std::string_view json) { return crypto::Base64RawUrlEncode(json); };
  const std::string n = clipName(3);
  EXPECT_TRUE(decodeRecordingCursor(raw(R"({"CAMERA":"door","Name":")" + n + R"(","aT":"2026-01-01T00:00:00Z","extra":1})")))
      << "keys without regard to case, unknown keys ignored";
  struct Case {
    std::string why, text;
  } bad[] = {
      {"empty", ""},
      {"too long", std::string(513, 'A')},
      {"padded", crypto::Base64UrlEncode(clip.toJson().text() + "x")},
      {"wrong alphabet", good + "+"},
      {"not JSON", raw("not json")},
      {"not an object", raw("[1]")},
      {"zero time", raw(R"({"camera":"door","name":")" + n + R"(","at":"0001-01-01T00:00:00Z"})")},
      {"no time", raw(R"({"camera":"door","name":")" + n + R"("})")},
      {"bad time", raw(R"({"camera":"door","name":")" + n + R"(","at":"yesterday"})")},
      {"bad camera", raw(R"({"camera":"Door","name":")" + n + R"(","at":"2026-01-01T00:00:00Z"})")},
      {"traversal camera", raw(R"({"camera":"../x","name":")" + n + R"(","at":"2026-01-01T00:00:00Z"})")},
      {"bad name", raw(R"({"camera":"door","name":"x.mp4","at":"2026-01-01T00:00:00Z"})")},
      {"wrong type", raw(R"({"camera":"door","name":")" + n + R"(","at":"2026-01-01T00:00:00Z","bytes":"9"})")},
      {"trailing data", raw(R"({"camera":"door","name":")" + n + R"(","at":"2026-01-01T00:00:00Z"} {})")},
  };
  // Cursors come back from the client, so a value that decodes well must still hold a valid
  // camera, clip name and time. The "../x" camera shows that path parts are refused at this stage,
  // and the last case that text after the object is not ignored.
  for (const Case& c : bad) EXPECT_FALSE(decodeRecordingCursor(c.text)) << c.why;
}

class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    s.handle("GET /api/recordings", listRecordings(v.sys));
    s.handle("GET /api/recordings/cameras", listRecordingCameras(v.sys));
    s.handle("GET /api/recordings/{camera}/{clip}", playRecording(v.sys, v.stateDir));
    s.handle("GET /api/recordings/{camera}/{clip}/codec", recordingCodec(v.sys));
    s.start();
  }
  testing::CurlAnswer get(const std::string& path, std::vector<std::string> extra = {}) {
    // The URL goes last, after the options a caller passes, such as a byte range.
    extra.push_back(s.url(path));
    return curl(extra);
  }
  // Every page of the listing for `query`, following the cursor header.
  std::vector<json::Value> pages(const std::string& query = "") {
    std::vector<json::Value> out;
    std::string after;
    // The limit of 20 pages ends the loop if a cursor never runs out. At 100 clips a page that
    // covers 2000 clips, far more than these tests create.
    for (int i = 0; i < 20; ++i) {
      std::string q = query;
      if (!after.empty()) q += (q.empty() ? "" : "&") + std::string("after=") + after;
      auto a = get("/api/recordings" + (q.empty() ? "" : "?" + q));
      EXPECT_EQ(a.status, 200) << a.body;
      out.push_back(parsed(a.body));
      after = a.header("X-Vorn-Recording-After");
      if (after.empty()) break;
    }
    return out;
  }
  // Members are destroyed in reverse order, so the server in s goes before the volume whose system
  // its handlers were given.
  RecordingsVolume v;
  Served s;
};

TEST_F(Library, PagesOf100FollowTheCursorToTheEnd) {
  VORN_REQUIRE_VOLUME(v);
  // Odd indexes go to door and even ones to yard, 125 each. The pages then hold 249 to 150, 149 to
  // 50 and 49 to 0, so following the cursor has to keep the order across both cameras.
  for (int i = 0; i < 250; ++i) v.clip(i % 2 ? "door" : "yard", clipName(i));
  auto all = pages();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].size(), 100u);
  EXPECT_EQ(all[1].size(), 100u);
  EXPECT_EQ(all[2].size(), 50u);
  EXPECT_EQ(all[0][0]["name"], clipName(249)) << "newest first";
  EXPECT_EQ(all[0][0]["timeKind"], "estimated-start");
  EXPECT_EQ(all[1][0]["name"], clipName(149));
  EXPECT_EQ(all[2][49]["name"], clipName(0));

  auto cams = get("/api/recordings/cameras");
  EXPECT_EQ(cams.body, "[\"door\",\"yard\"]\n");
  EXPECT_EQ(cams.header("Cache-Control"), "no-store");
  auto door = pages("camera=door");
  // The camera filter has to stay in the query beside the cursor: 125 clips make one page of 100
  // and one of 25.
  ASSERT_EQ(door.size(), 2u);
  EXPECT_EQ(door[0].size() + door[1].size(), 125u);
  EXPECT_EQ(get("/api/recordings?camera=shed").body, "[]\n") << "a camera without a directory";
}

TEST_F(Library, EqualTimesAcrossCamerasAndNanosecondTimesLoseAndRepeatNothing) {
  VORN_REQUIRE_VOLUME(v);
  // 150 pairs of clips with one time on two cameras, and saved clips one nanosecond apart.
  for (int i = 0; i < 150; ++i) {
    v.clip("door", clipName(i));
    v.clip("yard", clipName(i));
  }
  const auto base = WallClock::time_point(std::chrono::seconds(1'700'000'000));
  // These names lack the "-C-" marker, so the file times decide the order. The first shed page
  // ends at 1 ns. If the cursor lost its nanoseconds, it would tie with the clip at 0 ns, which
  // comes earlier by name, and that last clip would be skipped.
  for (int i = 0; i < 101; ++i) v.clip("shed", clipName(i, "RUNB", false), 8, base + std::chrono::nanoseconds(i));
  std::set<std::string> seen;
  size_t total = 0;
  std::string last;
  for (const json::Value& page : pages()) {
    for (const json::Value& c : page) {
      ++total;
      seen.insert(c["camera"].get<std::string>() + "/" + c["name"].get<std::string>());
    }
  }
  // Two checks are needed: a lost clip lowers the total, while a repeated one raises the total but
  // not the set. 300 paired clips and 101 saved ones make 401.
  EXPECT_EQ(total, 401u);
  EXPECT_EQ(seen.size(), 401u);
  auto first = parsed(get("/api/recordings").body);
  EXPECT_EQ(first[0]["camera"], "door") << "equal times: camera order";
  EXPECT_EQ(first[1]["camera"], "yard");
  auto shed = pages("camera=shed");
  ASSERT_EQ(shed.size(), 2u);
  EXPECT_EQ(shed[0][0]["at"], "2023-11-14T22:13:20.0000001Z");
  EXPECT_EQ(shed[0][0]["timeKind"], "saved");
  EXPECT_EQ(shed[1].size(), 1u);
  EXPECT_EQ(shed[1][0]["at"], "2023-11-14T22:13:20Z");
}

TEST_F(Library, OnlyRealClipsAreListed) {
  VORN_REQUIRE_VOLUME(v);
  v.clip("door", clipName(1));
  v.clip("door", clipName(2), 0);  // empty
  v.clip("door", "capture-ABCDEFGHIJKLMNOPQRSTUVWXYZ-000003.partial");
  v.clip("door", "notes.txt");
  // The link points at a clip that is itself listed, so being a link is the one thing that can
  // keep it out.
  fs::create_symlink(v.cameraDir("door") + "/" + clipName(1), v.cameraDir("door") + "/" + clipName(4));
  v.clip("Upper", clipName(5));
  fs::create_directories(v.root.dir() / "outside");
  live_testing::RuntimeFixture::file((v.root.dir() / "outside" / clipName(6)).string(), 9, 0s, WallClock::now());
  fs::create_directory_symlink(v.root.dir() / "outside", v.recordings() + "/linked");
  // Opening a FIFO for reading blocks until a writer comes, unless the open is nonblocking. A
  // listing or playback that opened it carelessly would hang here.
  ASSERT_EQ(::mkfifo((v.cameraDir("door") + "/" + clipName(7)).c_str(), 0600), 0);

  auto list = parsed(get("/api/recordings").body);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], clipName(1));
  EXPECT_EQ(get("/api/recordings/cameras").body, "[\"door\"]\n");
  // Links, traversal and special files are not served either.
  for (std::string path : {"/api/recordings/door/" + clipName(4), "/api/recordings/linked/" + clipName(6),
                           "/api/recordings/door/" + clipName(7), "/api/recordings/Upper/" + clipName(5),
                           std::string("/api/recordings/door/..%2F..%2Fetc%2Fpasswd"), "/api/recordings/..%2Fdoor/" + clipName(1),
                           "/api/recordings/door/" + clipName(9)}) {
    // %2F keeps the slashes inside one path segment, so the decoded camera or clip value is what
    // must be refused. Every path gets the same plain 404, whether the file is a link, of another
    // type or absent.
    auto a = get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
}

// The scan ranks clips by their names and looks at a file only when it can reach the page:
// empty newest clips, and clips that come and go between pages, must still give the page
// the files on disk give.
TEST_F(Library, PagesFollowTheFilesOnDiskAsTheyChange) {
  VORN_REQUIRE_VOLUME(v);
  // Indexes 247 to 249 have zero bytes. Their names rank highest, yet the page must still fill up
  // with 100 clips, from 246 down to 147.
  for (int i = 0; i < 250; ++i) v.clip(i % 2 ? "door" : "yard", clipName(i), i >= 247 ? 0 : 16);
  auto first = get("/api/recordings");
  auto page1 = parsed(first.body);
  ASSERT_EQ(page1.size(), 100u);
  EXPECT_EQ(page1[0]["name"], clipName(246)) << "the three newest are empty";
  EXPECT_EQ(page1[0]["bytes"], 16);
  EXPECT_EQ(page1[99]["name"], clipName(147));

  // Between the pages: a newer clip arrives, a clip of the next page goes, an older one comes.
  v.clip("door", clipName(300));
  fs::remove(v.cameraDir(120 % 2 ? "door" : "yard") + "/" + clipName(120));
  v.clip("yard", clipName(-1, "RUNZ"));
  auto page2 = parsed(get("/api/recordings?after=" + first.header("X-Vorn-Recording-After")).body);
  // The range 146 to 46 spans 101 indexes, and without the removed 120 exactly 100 clips are left.
  // Clip 300 is newer than the cursor, so it must not appear on this page.
  ASSERT_EQ(page2.size(), 100u);
  EXPECT_EQ(page2[0]["name"], clipName(146)) << "nothing repeats, nothing newer shows";
  EXPECT_EQ(page2[99]["name"], clipName(46)) << "the removed clip leaves no gap";
  std::vector<std::string> rest;
  for (const auto& page : pages())
    for (const auto& c : page) rest.push_back(c["name"].get<std::string>());
  ASSERT_EQ(rest.size(), 248u) << "247 clips with data, one removed, two added";
  EXPECT_EQ(rest.front(), clipName(300));
  EXPECT_EQ(rest.back(), clipName(-1, "RUNZ"));
}

// A camera folder swapped for another of the same name while pages are read: every page
// shows that camera's clips from one folder, the one it listed, never a mix.
TEST(RecordingScan, AFolderReplacedDuringTheScanIsReadAsOneFolder) {
  RecordingsVolume v(false);
  for (int i = 0; i < 150; ++i) {
    v.clip("door", clipName(i), 16);
    // The same names with another size: 16 bytes mark one folder and 32 the other, so a list that
    // mixes them shows two sizes.
    v.clip(".spare", clipName(i), 32);
  }
  auto root = mounted::OpenConfined(v.recordings());
  ASSERT_TRUE(root);
  const std::vector<std::string> cameras{"door"};
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!done) {
      // RENAME_EXCHANGE swaps both names in one atomic step, so "door" exists at every moment and
      // no scan should fail for want of it.
      if (::renameat2(root->fd(), "door", root->fd(), ".spare", RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  // Runs at least 300 scans, and goes on until 10 swaps have succeeded, so the test cannot pass
  // with the folders hardly moving.
  for (int i = 0; i < 300 || swaps < 10; ++i) {
    auto list = newestRecordings(tasks::Context(), *root, cameras, {});
    ASSERT_TRUE(list) << list.error().text();
    // One clip more than a page of 100, out of the 150 in the folder.
    ASSERT_EQ(list->size(), 101u);
    std::set<std::int64_t> sizes;
    for (const auto& c : *list) sizes.insert(c.Bytes);
    EXPECT_EQ(sizes.size(), 1u) << "page " << i;
    EXPECT_EQ(list->front().Name, clipName(149));
  }
  // The flag has to be set before the join, as the swapper loops until it sees it.
  done = true;
  swapper.join();
}

TEST_F(Library, FiltersAndTheirRefusals) {
  VORN_REQUIRE_VOLUME(v);
  for (int i = 0; i < 5; ++i) v.clip("door", clipName(i));
  // clipName(i) is 2026-01-01T00:0i:00Z.
  auto inRange = parsed(get("/api/recordings?from=2026-01-01T00:01:00Z&until=2026-01-01T00:03:00Z").body);
  ASSERT_EQ(inRange.size(), 2u) << "from is included, until is not";
  EXPECT_EQ(inRange[0]["name"], clipName(2));
  EXPECT_EQ(inRange[1]["name"], clipName(1));
  // The "+" of the offset is sent as %2B, because a bare plus in a query is read as a space.
  // 01:01+01:00 is 00:01Z, so the range is half a second long and holds clip 1 alone.
  auto offset = parsed(get("/api/recordings?from=2026-01-01T01:01:00%2B01:00&until=2026-01-01T00:01:00.5Z").body);
  ASSERT_EQ(offset.size(), 1u);
  struct Case {
    std::string query, answer;
  } bad[] = {
      {"camera=Door", "Invalid recording camera."},
      {"camera=..", "Invalid recording camera."},
      {"after=", "Invalid recording cursor."},
      {"after=" + std::string(513, 'A'), "Invalid recording cursor."},
      {"from=2026-01-01T00:00:00Z", "Invalid recording time range."},
      {"until=2026-01-01T00:00:00Z", "Invalid recording time range."},
      {"from=2026-01-01T00:00:00Z&until=2026-01-01T00:00:00Z", "Invalid recording time range."},
      {"from=yesterday&until=2026-01-01T00:00:00Z", "Invalid recording time range."},
  };
  // A time range needs both ends, with until later than from; equal ends are refused rather than
  // answered with an empty list. Likewise an "after" that is present but empty is an error, not a
  // request for the first page.
  for (const Case& c : bad) {
    auto a = get("/api/recordings?" + c.query);
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_EQ(a.body, c.answer + "\n") << c.query;
  }
}

TEST_F(Library, VolumeStates) {
  VORN_REQUIRE_VOLUME(v);
  // Mounted, without the recordings directory.
  EXPECT_EQ(get("/api/recordings").body, "[]\n");
  EXPECT_EQ(get("/api/recordings/cameras").body, "[]\n");
  // A missing recordings directory on a mounted volume counts as an empty library, so the clip is
  // a 404. A link in its place, or no mount, is a 503 instead.
  EXPECT_EQ(get("/api/recordings/door/" + clipName(1)).status, 404);
  // The recordings directory as a link.
  fs::create_directories(v.root.dir() / "elsewhere/door");
  fs::create_directory_symlink(v.root.dir() / "elsewhere", v.recordings());
  EXPECT_EQ(get("/api/recordings").body, "Recording volume is unavailable.\n");
  EXPECT_EQ(get("/api/recordings/cameras").body, "Recording cameras are unavailable.\n");
  EXPECT_EQ(get("/api/recordings/door/" + clipName(1)).status, 503);
  // Removes the link itself, not the directory it points to.
  fs::remove(v.recordings());
  // Not mounted: the directory underneath is never shown as an empty library.
  ASSERT_TRUE(v.volume->unmount());
  // Written after the unmount, so it lands in the directory under the mount point. The clip is
  // really there, and the 503 below shows that the mount is checked before the files.
  v.clip("door", clipName(1));
  for (std::string path : {std::string("/api/recordings"), std::string("/api/recordings/cameras"), "/api/recordings/door/" + clipName(1)}) {
    auto a = get(path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body, "Recording volume is unavailable.\n") << path;
  }
}

TEST_F(Library, ClipsAreServedWithRangesAndPlainUnlessDownloadIsExactlyOne) {
  VORN_REQUIRE_VOLUME(v);
  const std::string name = clipName(1);
  v.realClip("door", name, {"h264", false});
  const auto size = fs::file_size(v.cameraDir("door") + "/" + name);
  auto full = get("/api/recordings/door/" + name);
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body.size(), size);
  EXPECT_EQ(full.header("Content-Type"), "video/mp4");
  EXPECT_EQ(full.header("Cache-Control"), "no-store");
  EXPECT_FALSE(full.header("Last-Modified").empty());
  // Both ends of an HTTP range count, so 4-11 is 8 bytes, which is substr(4, 8).
  auto part = get("/api/recordings/door/" + name, {"-r", "4-11"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, full.body.substr(4, 8));
  for (std::string q : {std::string("?download=0"), std::string("?download=true")}) {
    auto a = get("/api/recordings/door/" + name + q);
    EXPECT_EQ(a.status, 200) << q;
    EXPECT_EQ(a.body.size(), size) << q;
    EXPECT_EQ(a.header("Content-Disposition"), "") << q;
  }
}

TEST_F(Library, DownloadIsABrandedCopyAndOnlyOneAtATime) {
  VORN_REQUIRE_VOLUME(v);
  v.realPrograms();
  testing::MemoryFiles ui;
  {
    // The real mark of the dashboard files.
    std::FILE* f = std::fopen(VORN_SOURCE_DIR "/dashboard/assets/vorn-mark.png", "rb");
    ASSERT_TRUE(f);
    std::string png;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) png.append(buf, n);
    std::fclose(f);
    ui.add("/assets/vorn-mark.png", png);
  }
  configureMediaBrand(ui);
  const std::string name = clipName(1);
  v.realClip("door", name, {"h264", false, "640x480"});
  auto a = get("/api/recordings/door/" + name + "?download=1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Disposition"), "attachment; filename=\"Korvel-Vorn-" + name + "\"");
  // An MP4 box starts with a 4-byte size followed by its type, so the type of the first box is at
  // offset 4.
  EXPECT_EQ(a.body.substr(4, 4), "ftyp");
  EXPECT_NE(a.body.find("moov"), std::string::npos);
  EXPECT_LT(a.body.find("moov"), a.body.find("mdat")) << "index at the front";
  // The branded file goes when the handler returns, which may be just after the last byte.
  for (int i = 0; i < 2000 && s.finished() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s.finished(), 1);
  for (const auto& e : fs::directory_iterator(v.stateDir)) ADD_FAILURE() << "left behind: " << e.path();

  // While another branded file exists, a download is refused at once.
  int src = ::open((v.cameraDir("door") + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  // Held as a still while the download asks for a video: both kinds share the one slot. The result
  // stays usable after src is closed, as it owns its own output.
  auto held = brandMedia(tasks::Context(), BrandWork{&v.sys, v.stateDir}, src, name, true, 0);
  ::close(src);
  ASSERT_TRUE(held) << held.error().text();
  auto busy = get("/api/recordings/door/" + name + "?download=1");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "Another export is being prepared. Try again shortly\n");
  held->release();
  EXPECT_EQ(get("/api/recordings/door/" + name + "?download=1").status, 200);
}

TEST_F(Library, CodecOfPlainAndFragmentedClips) {
  VORN_REQUIRE_VOLUME(v);
  v.realPrograms();
  struct Case {
    ClipKind kind;
    std::string codec;
  } cases[] = {{{"h264", false}, "h264"}, {{"h264", true}, "h264"}, {{"hevc", false}, "hevc"}, {{"hevc", true}, "hevc"}};
  int i = 0;
  for (const Case& c : cases) {
    // The index is raised before use, so the clips are 1 to 4 and do not clash with the junk clip
    // 9 below.
    const std::string name = clipName(++i);
    v.realClip("door", name, c.kind);
    auto a = get("/api/recordings/door/" + name + "/codec");
    EXPECT_EQ(a.status, 200) << c.kind.key() << a.body;
    EXPECT_EQ(a.body, "{\"codec\":\"" + c.codec + "\"}\n") << c.kind.key();
    EXPECT_EQ(a.header("Content-Type"), "application/json");
  }
  v.clip("door", clipName(9), 2048);
  auto junk = get("/api/recordings/door/" + clipName(9) + "/codec");
  EXPECT_EQ(junk.status, 422);
  EXPECT_EQ(junk.body, "Recording codec is unavailable.\n");
}

TEST_F(Library, CodecProbeGetsTheClipAsDescriptorThreeOnly) {
  VORN_REQUIRE_VOLUME(v);
  // The program reads from descriptor 3 before it answers, so it fails if the clip was not passed
  // there. The spaces around hevc must be trimmed from the answer.
  testing::FakeProgram probe(v.root, paths::Ffprobe, "head -c 4 /proc/self/fd/3 >/dev/null && echo ' hevc '");
  v.clip("door", clipName(1), 64);
  auto a = get("/api/recordings/door/" + clipName(1) + "/codec");
  EXPECT_EQ(a.body, "{\"codec\":\"hevc\"}\n");
  ASSERT_EQ(probe.callLines().size(), 1u);
  EXPECT_EQ(probe.callLines()[0],
            "-v error -f mov -enable_drefs 0 -select_streams v:0 -show_entries stream=codec_name "
            "-of default=noprint_wrappers=1:nokey=1 /proc/self/fd/3");
  // The name is 40 characters long. The next two bodies print two lines, and a good name with a
  // failing exit status; none of the three may reach the client as a codec.
  probe.setBody("echo 'a name longer than thirty-two characters'");
  EXPECT_EQ(get("/api/recordings/door/" + clipName(1) + "/codec").status, 422);
  probe.setBody("printf 'h264\\nhevc\\n'");
  EXPECT_EQ(get("/api/recordings/door/" + clipName(1) + "/codec").status, 422);
  probe.setBody("echo h264; exit 1");
  EXPECT_EQ(get("/api/recordings/door/" + clipName(1) + "/codec").status, 422);
}

TEST(RecordingScan, StopsWhenTheRequestEndsAndKeepsTheListBounded) {
  RecordingsVolume v(false);
  for (int i = 0; i < 450; ++i) v.clip("door", clipName(i));
  auto root = mounted::OpenConfined(v.recordings());
  ASSERT_TRUE(root);
  std::vector<recordedClip> list;
  ASSERT_TRUE(scanRecordingCamera(tasks::Context(), *root, "door", list, {}));
  // The scan prunes as it goes, so 450 clips must not all end up in the list. Its order is not
  // relied on, hence the sort; entries 0 to 100 must then be 449 down to 349 without a gap.
  EXPECT_LT(list.size(), 200u);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return compareClips(a, b) < 0; });
  EXPECT_EQ(list[0].Name, clipName(449)) << "the newest are always kept";
  EXPECT_EQ(list[100].Name, clipName(349));
  auto [ctx, stop] = tasks::Context().withCancel();
  // The stop is requested before the scan begins, so it has to be noticed without a single clip
  // being added, and reported as Canceled rather than as an empty success.
  stop.request_stop();
  std::vector<recordedClip> none;
  auto s = scanRecordingCamera(ctx, *root, "door", none, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(tasks::Canceled));
  EXPECT_TRUE(none.empty());
}

TEST(RecordingSettings, ReadsAndRefusesChanges) {
  testing::TempRoot root;
  platform::System sys = root.system();
  Served s;
  s.handle("GET /api/recordings/settings", recordingSettings(sys));
  // The access rule is taken from the last row of the dashboard table, so this line depends on the
  // settings change staying last there.
  s.handle("PUT /api/recordings/settings", GuardedRoute(RecordingsDashboardRows().back().access, recordingSettings(sys)));
  s.start();
  const std::string url = s.url("/api/recordings/settings");
  auto got = curl({url});
  EXPECT_EQ(got.status, 200);
  // With no settings file the answer is the default of 10 minutes. A file that is cut short is
  // reported as unavailable and does not fall back to that default.
  EXPECT_EQ(got.body, "{\"minutes\":10}\n");
  root.write(paths::RecordingSettings, "{\"minutes\":30}");
  EXPECT_EQ(curl({url}).body, "{\"minutes\":30}\n");
  root.write(paths::RecordingSettings, "{\"minutes\":");
  EXPECT_EQ(curl({url}).body, "Recording settings are unavailable.\n");

  const std::string origin = "Origin: http://" + s.address();
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {{origin, "Content-Type: application/json"}, R"({"minutes":15})", 400, "Choose 10, 20, 30 minutes or 1 hour.\n"},
      {{origin, "Content-Type: application/json"}, R"({"minutes":20,"x":1})", 400, "Choose 10, 20, 30 minutes or 1 hour.\n"},
      {{origin, "Content-Type: application/json"}, R"({"minutes":"20"})", 400, "Choose 10, 20, 30 minutes or 1 hour.\n"},
      {{origin, "Content-Type: application/json; charset=utf-8"}, R"({"minutes":20})", 403, "Open recording settings on Vorn OS.\n"},
      {{"Origin: http://elsewhere", "Content-Type: application/json"}, R"({"minutes":20})", 403, "Open recording settings on Vorn OS.\n"},
      {{"Content-Type: application/json"}, R"({"minutes":20})", 403, "Open recording settings on Vorn OS.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-X", "PUT", "--data-binary", c.body};
    for (const std::string& h : c.headers) args.insert(args.end(), {"-H", h});
    args.push_back(url);
    auto a = curl(args);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  // A valid change with no helper listening.
  auto a = curl({"-X", "PUT", "--data-binary", R"({"minutes":60})", "-H", origin, "-H", "Content-Type: application/json", url});
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(a.body.find("\"ok\":false"), std::string::npos) << a.body;

  // The helper gets a request with the clip length only, and its answer is the route's.
  testing::FakeHelper helper(root.path(paths::StorageSocket),
                             testing::FakeHelper::answering(R"({"message":"Clip duration saved for all cameras. Recorders are restarting.","ok":true})"));
  // "Minutes" is accepted whatever its case, and reaches the helper as "minutes". The settings
  // file is still the one cut short above, and that does not stop the change.
  auto saved = curl({"-X", "PUT", "--data-binary", R"({"Minutes":20})", "-H", origin, "-H", "Content-Type: application/json", url});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.body.find("Recorders are restarting."), std::string::npos) << saved.body;
  // The refused requests came before the helper existed, so this one request belongs to the
  // accepted change.
  ASSERT_EQ(helper.requests().size(), 1u);
  auto sent = parsed(helper.requests()[0]);
  EXPECT_EQ(sent["clipSettings"], json::Value::parse(R"({"minutes":20})")) << helper.requests()[0];
  EXPECT_EQ(sent["role"], "");
  EXPECT_EQ(sent["volume"], "");
  EXPECT_EQ(sent["code"], "");
}

TEST(RecordingsRoutes, RegisteredOutsidePreviewOnly) {
  RecordingsVolume v(false);
  auto files = std::make_shared<testing::MemoryFiles>();
  files->add("/index.html", "<!doctype html>");
  DashboardOptions options;
  options.sys = &v.sys;
  options.stateDirectory = v.stateDir;
  for (bool preview : {false, true}) {
    http::Server server(HandlerWithPairing(files, preview, nullptr, options));
    // Port 0 lets the system choose a free port, and listen returns the address that was really
    // bound.
    auto addr = server.listen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    auto url = [&](std::string_view p) { return "http://" + *addr + std::string(p); };
    for (std::string path : {std::string("/api/recordings"), std::string("/api/recordings/cameras"),
                             "/api/recordings/door/" + clipName(1), std::string("/api/recordings/settings")}) {
      auto a = curl({url(path)});
      // A 503 still proves that a route is registered, as it comes from a handler that finds no
      // recording volume. The settings route answers 200 because it does not need the volume, and
      // in preview every path must be a 404.
      EXPECT_EQ(a.status, preview ? 404 : path.ends_with("settings") ? 200 : 503) << path << " " << a.body;
    }
    EXPECT_EQ(curl({url("/api/recordings/timeline")}).status, preview ? 404 : 200);
    EXPECT_EQ(curl({url("/api/live/birdseye")}).status, preview ? 404 : 200);
    server.shutdown();
  }
}

}  // namespace
}  // namespace vorn::backend
