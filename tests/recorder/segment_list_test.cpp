#include <ctime>

#include "recorder/clip_publication.hpp"
#include "recorder/live_profile.hpp"
#include "recorder/segment_recorder.hpp"
#include "recorder_fixture.hpp"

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

// A stand-in ffmpeg that lists segments the way the muxer does, with records the recorder
// must ignore between them.
TEST(SegmentList, PublishesListedSegmentsOfThisCaptureOnly) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  RecorderRoot root(false);
  ASSERT_TRUE(root.mountVolume("size=8g")) << root.volume().failure();
  vorn::testing::FakeProgram ffmpeg(root.tmp(), platform::paths::Ffmpeg, R"(
prev=""; for a in "$@"; do [ "$prev" = "pipe:1" ] && pat="$a"; prev="$a"; done
p="${pat%-%06d.partial}"; n="${p##*/}"
for i in 000000 000001 000002 000003 000004 000007; do printf data > "$p-$i.partial"; done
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
  ASSERT_EQ(clips.size(), 5u);
  std::map<std::string, std::string> bySequence;
  for (const auto& c : clips) {
    EXPECT_EQ(c.substr(16, 30), "-" + id + "-C-") << c;
    bySequence[c.substr(c.size() - 10, 6)] = c;
  }
  for (const char* seq : {"000000", "000001", "000002", "000003", "000007"}) ASSERT_TRUE(bySequence.count(seq)) << seq;
  auto stamp = [&](const std::string& clip) {
    std::tm tm{};
    ::strptime(clip.substr(0, 16).c_str(), "%Y%m%dT%H%M%SZ", &tm);
    return Wall::from_time_t(::timegm(&tm));
  };
  EXPECT_LE(std::chrono::abs(stamp(bySequence["000000"]) - (before - std::chrono::seconds(600))), std::chrono::seconds(3));
  for (const char* seq : {"000001", "000002", "000003"})
    EXPECT_LE(std::chrono::abs(stamp(bySequence[seq]) - before), std::chrono::seconds(3)) << seq;
  EXPECT_EQ(filesIn(dir, ".partial"), std::vector<std::string>{"capture-" + id + "-000004.partial"});
  EXPECT_EQ(logs.count("Saved completed clip for front"), 5);
}

}  // namespace
}  // namespace vorn::recorder
