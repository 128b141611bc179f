#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "recorder/clip_publication.hpp"
#include "recorder/live_profile.hpp"
#include "recorder/segment_recorder.hpp"
#include "recorder/storage_guard.hpp"
#include "recorder_fixture.hpp"
#include "support/time_zone.hpp"

namespace vorn::recorder {
namespace {
using namespace testing;
using Wall = std::chrono::system_clock;

TEST(SegmentList, RecordsAndStartTimes) {
  struct Case {
    const char* line;
    std::vector<std::string> fields;  // empty: an error
  } cases[] = {
      {"capture-A-000000.partial,0.000000,600.000000", {"capture-A-000000.partial", "0.000000", "600.000000"}},
      {"\"a,b\"\"c\",1,2", {"a,b\"c", "1", "2"}},
      {"a,,", {"a", "", ""}},
      {"a,1", {}},
      {"a,1,2,3", {}},
      {"a\"b,1,2", {}},
      {"\"a,1,2", {}},
      {"\"a\"x,1,2", {}},
  };
  for (const auto& c : cases) {
    auto r = parseSegmentRecord(c.line);
    if (c.fields.empty()) {
      EXPECT_FALSE(r.ok()) << c.line;
    } else {
      ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().text();
      EXPECT_EQ(*r, c.fields) << c.line;
    }
  }

  auto now = Wall::now();
  struct Start {
    const char *a, *b;
    double back;  // seconds before now
  } starts[] = {{"0", "600", 600},     {"3.5", "5", 1.5}, {"5", "5", 0},      {"6", "5", 0},   {"0", "86400", 0},
                {"0", "86399.5", 86399.5}, {"x", "1", 0},  {"0", " 1", 0},     {"", "1", 0},    {"0", "nan", 0}};
  for (const auto& s : starts) {
    auto got = std::chrono::duration<double>(now - segmentStart(now, s.a, s.b)).count();
    EXPECT_NEAR(got, s.back, 1e-6) << s.a << " " << s.b;
  }
}

// The start of every stand-in ffmpeg: $p is the segment path prefix, $n its name part.
const std::string Preamble = R"(
prev=""; for a in "$@"; do [ "$prev" = "pipe:1" ] && pat="$a"; prev="$a"; done
p="${pat%-%06d.partial}"; n="${p##*/}"
)";

// A stand-in ffmpeg that lists segments the way the muxer does, with records the recorder
// must ignore between them.
// Clip names are in UTC whatever the local zone: this one is far from it.
TEST(SegmentList, PublishesListedSegmentsOfThisCaptureOnly) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  vorn::testing::ScopedTimeZone zone("XST-05:30");
  RecorderRoot root(false);
  ASSERT_TRUE(root.mountVolume("size=8g")) << root.volume().failure();
  const std::string sample = (root.tmp().dir() / "sample.mp4").string();
  ASSERT_TRUE(makeClip(sample, 2, true));
  vorn::testing::FakeProgram ffmpeg(root.tmp(), platform::paths::Ffmpeg, Preamble + R"(
for i in 000000 000001 000002 000003 000004 000007; do cat )" + sample + R"( > "$p-$i.partial"; done
echo "$n-000000.partial,0.000000,600.000000"
echo "$n-000001.partial,5,5"
echo ""
echo "$n-000002.partial,0,86400"
echo "$n-000003.partial,abc,1"
echo "sub/$n-000004.partial,0,1"
echo "capture-AAAAAAAAAAAAAAAAAAAAAAAAAA-000005.partial,0,1"
echo "$n-000006.mp4,0,1"
echo "\"$n-000007.partial\",0,2"
exit 0)");
  LogLines logs;
  Environment env{root.sys()};
  auto before = Wall::now();
  Status s = record(tasks::Context::background(), env, "front", "rtsp://cam/live", root.live(),
                    std::chrono::nanoseconds(0), mainProfile(), false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "camera stream ended");

  auto calls = ffmpeg.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0];
  auto after = [&](const char* flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string();
  };
  EXPECT_EQ(after("-segment_time"), "600") << "ten minutes";
  std::string pattern = after("pipe:1");
  ASSERT_EQ(pattern.rfind("/proc/self/fd/3/capture-", 0), 0u) << pattern;

  std::string id = pattern.substr(std::string("/proc/self/fd/3/capture-").size(), 26);
  std::string dir = root.cameraPath("front");
  auto clips = filesIn(dir, ".mp4");
  ASSERT_EQ(clips.size(), 6u);
  std::map<std::string, std::string> bySequence;
  for (const auto& c : clips) {
    EXPECT_EQ(c.substr(16, 30), "-" + id + "-C-") << c;
    bySequence[c.substr(c.size() - 10, 6)] = c;
  }
  for (const char* seq : {"000000", "000001", "000002", "000003", "000004", "000007"})
    ASSERT_TRUE(bySequence.count(seq)) << seq;
  auto stamp = [&](const std::string& clip) {
    std::tm tm{};
    ::strptime(clip.substr(0, 16).c_str(), "%Y%m%dT%H%M%SZ", &tm);
    return Wall::from_time_t(::timegm(&tm));
  };
  EXPECT_LE(std::chrono::abs(stamp(bySequence["000000"]) - (before - std::chrono::seconds(600))), std::chrono::seconds(3));
  for (const char* seq : {"000001", "000002", "000003"})
    EXPECT_LE(std::chrono::abs(stamp(bySequence[seq]) - before), std::chrono::seconds(3)) << seq;
  // 000004 was never listed under its plain name: it is kept as a left recording.
  EXPECT_TRUE(filesIn(dir, ".partial").empty());
  EXPECT_EQ(logs.count("Saved completed clip for front"), 5);
  EXPECT_TRUE(logs.contains("Saved left recording capture-" + id + "-000004.partial of front")) << logs.all();
}

// What a stand-in ffmpeg lists that cannot become a clip: each ends the way it must,
// and nothing unplayable reaches the library.
TEST(SegmentList, PublicationFailures) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  RecorderRoot root(false);
  ASSERT_TRUE(root.mountVolume("size=8g")) << root.volume().failure();
  const std::string sample = (root.tmp().dir() / "sample.mp4").string();
  ASSERT_TRUE(makeClip(sample, 2, true));
  struct Case {
    const char* name;
    std::string body;
    const char* result;     // the text record returns, or its start when `prefix`
    bool prefix;
    bool storage;           // a failure of the volume
    const char* log;        // a line that must be logged, or ""
  } cases[] = {
      {"a segment without its moov", R"(printf data > "$p-000000.partial"; echo "$n-000000.partial,0,2"; exit 0)",
       "camera stream ended", false, false, "Left out segment capture-"},
      {"a clip name taken by a directory",
       "cat " + sample + R"( > "$p-000000.partial"; id="${n#capture-}"; now=$(date +%s)
for s in -4 -3 -2 -1 0 1 2 3; do mkdir "${p%/*}/$(date -u -d @$((now + s)) +%Y%m%dT%H%M%SZ)-$id-C-000000.mp4"; done
echo "$n-000000.partial,0,2"; sleep 1; exit 0)",
       "publish completed recording: ", true, true, ""},
      {"an over-long list line", R"(head -c 70000 /dev/zero | tr '\0' a; echo; exit 0)", "read completed clip: ", true,
       false, ""},
      {"a list line of two fields", R"(echo "$n-000000.partial,0"; exit 0)", "read completed clip: wrong number of fields",
       false, false, ""},
      {"a list line with a bare quote", R"(echo "$n-000000.partial,0\",1"; exit 0)",
       "read completed clip: bare \" in non-quoted-field", false, false, ""},
  };
  Environment env{root.sys()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.cameraPath("front"));
    vorn::testing::FakeProgram ffmpeg(root.tmp(), platform::paths::Ffmpeg, Preamble + c.body);
    LogLines logs;
    Status s = record(tasks::Context::background(), env, "front", "rtsp://cam/live", root.live(),
                      std::chrono::nanoseconds(0), mainProfile(), false);
    ASSERT_FALSE(s.ok());
    if (c.prefix) {
      EXPECT_EQ(s.error().text().rfind(c.result, 0), 0u) << s.error().text();
    } else {
      EXPECT_EQ(s.error().text(), c.result);
    }
    EXPECT_EQ(s.error().is(RecordingStorage), c.storage) << s.error().text();
    if (*c.log) EXPECT_TRUE(logs.contains(c.log)) << logs.all();
    EXPECT_EQ(logs.count("Saved completed clip"), 0);
    for (const auto& clip : filesIn(root.cameraPath("front"), ".mp4"))
      EXPECT_TRUE(fs::is_directory(root.cameraPath("front") + "/" + clip)) << clip << " was published";
  }
}

// A left segment is placed by its file's birth: its last change came late by what a power
// cut lost. Without a birth time the last change less the playable length stands in.
TEST(SegmentList, LeftSegmentsAreDatedByTheirBirth) {
  const WallTime born = Wall::from_time_t(1767225600);
  const WallTime changed = born + 56s;  // 28 s of footage reached the disk
  EXPECT_EQ(leftSegmentStart(born, changed, 28.0), born);
  EXPECT_EQ(leftSegmentStart(std::nullopt, changed, 28.0), born + 28s);
  EXPECT_EQ(leftSegmentStart(std::nullopt, changed, 0.0), changed);
}

// Partial files an earlier run left behind (killed, power lost) and the empty one of a
// stop before the first frame: what plays is published under its own times, the rest goes.
TEST(SegmentList, LeftPartialsArePublishedWhenTheyPlay) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  RecorderRoot root(false);
  ASSERT_TRUE(root.mountVolume("size=8g")) << root.volume().failure();
  const std::string sample = (root.tmp().dir() / "sample.mp4").string();
  ASSERT_TRUE(makeClip(sample, 3, true));
  std::ifstream in(sample, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string dir = root.cameraPath("front");
  fs::create_directories(dir);
  const std::string old = "capture-BBBBBBBBBBBBBBBBBBBBBBBBBB";
  auto put = [&](const std::string& name, const std::string& data, std::time_t mtime) {
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), times, 0), 0);
  };
  const std::time_t killed = 1767225600;  // 2026-01-01 00:00:00 UTC
  put(old + "-000004.partial", bytes.substr(0, bytes.size() - 300), killed);
  put(old + "-000005.partial", "", killed);
  put(old + "-000006.partial", bytes.substr(0, bytes.find("moof") - 4), killed);
  put("capture-CCCCCCCCCCCCCCCCCCCCCCCCCC-000000.partial", bytes, killed + 3);  // whole: 3 s
  auto born = [&](const std::string& name) -> std::optional<WallTime> {
    struct statx stx;
    if (::statx(AT_FDCWD, (dir + "/" + name).c_str(), 0, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME))
      return std::nullopt;
    return Wall::from_time_t(stx.stx_btime.tv_sec) + std::chrono::nanoseconds(stx.stx_btime.tv_nsec);
  };

  // Each clip is dated by its file's birth, whatever its last change says; where the file
  // system keeps no birth time, 2 s of whole fragments before the cut put the start 2 s
  // before the last change.
  const std::vector<std::string> expected = {
      clipName(born(old + "-000004.partial").value_or(Wall::from_time_t(killed) - 2s), "BBBBBBBBBBBBBBBBBBBBBBBBBB",
               old + "-000004.partial", old),
      clipName(born("capture-CCCCCCCCCCCCCCCCCCCCCCCCCC-000000.partial").value_or(Wall::from_time_t(killed)),
               "CCCCCCCCCCCCCCCCCCCCCCCCCC", "capture-CCCCCCCCCCCCCCCCCCCCCCCCCC-000000.partial",
               "capture-CCCCCCCCCCCCCCCCCCCCCCCCCC")};
  if (born(old + "-000004.partial")) {
    EXPECT_NE(expected[0].substr(0, 8), "20251231") << "dated by the last change";
  }

  vorn::testing::FakeProgram ffmpeg(root.tmp(), platform::paths::Ffmpeg, Preamble + R"(: > "$p-000000.partial"; exit 0)");
  LogLines logs;
  Environment env{root.sys()};
  Status s = record(tasks::Context::background(), env, "front", "rtsp://cam/live", root.live(),
                    std::chrono::nanoseconds(0), mainProfile(), false);
  EXPECT_EQ(s.error().text(), "camera stream ended");
  EXPECT_EQ(filesIn(dir, ".mp4"), expected) << logs.all();
  EXPECT_TRUE(filesIn(dir, ".partial").empty()) << "the empty and the unfinished ones are removed";
  auto j = probe(dir + "/" + expected[0]);
  EXPECT_NEAR(probeDuration(j), 2.0, 0.15);
  EXPECT_TRUE(logs.contains("Saved left recording " + old + "-000004.partial of front")) << logs.all();
  EXPECT_TRUE(logs.contains("Removed left recording " + old + "-000005.partial of front: the file is empty"));
  EXPECT_TRUE(logs.contains("Removed left recording " + old + "-000006.partial of front: no complete video fragment"));
  EXPECT_EQ(logs.count("Removed left recording capture-"), 3) << "the capture's own empty file as well";
}

}  // namespace
}  // namespace vorn::recorder
