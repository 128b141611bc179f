/*
 * Checks the small JSON record of the last backend install: how it is written, how it is read back
 * and what it says about a needed reboot. Files live in a temporary root that stands in for the
 * system's own directories. Written times carry the process's local offset, so tests that compare
 * exact text set the time zone first. Reading returns a status and fills the state separately, and
 * the decoding table checks both because a failed read can still leave fields set.
 */
#include "updates/install_state.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/paths.hpp"
#include "support/temp_root.hpp"
#include "support/time_zone.hpp"

namespace vorn::updates {
namespace {

namespace paths = platform::paths;
using namespace std::chrono;

using LocalZone = testing::ScopedTimeZone;

// The two parts are added before the cast to the clock's own tick, so fractions such as 120000000
// ns survive into the written text.
TimePoint at(int64_t unixSeconds, int64_t nanos = 0) {
  return TimePoint(duration_cast<TimePoint::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(InstallStateTest, WritesKeysInOrderWithZeroTimeAndOmittedBootId) {
  // The writer uses the local offset, so the expected text ends in Z just because the zone is UTC.
  LocalZone zone("UTC");
  testing::TempRoot root;
  const std::string file = root.path(paths::InstallStateFile);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());

  // A default state has an empty boot ID, whose key is left out altogether, and no install time,
  // which is written as the zero time instead of null.
  ASSERT_TRUE(WriteState(file, InstallState{}));
  EXPECT_EQ(root.read(paths::InstallStateFile),
            "{\"sequence\":0,\"pending\":false,\"installedAt\":\"0001-01-01T00:00:00Z\"}\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask takes in the set-user, set-group and sticky bits too, so the mode must be exactly
  // 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  InstallState s{7, true, "b-1", at(1700000000, 120000000)};
  ASSERT_TRUE(WriteState(file, s));
  EXPECT_EQ(root.read(paths::InstallStateFile),
            "{\"sequence\":7,\"pending\":true,\"bootId\":\"b-1\",\"installedAt\":\"2023-11-14T22:13:20.12Z\"}\n");
  // No temporary file is left behind.
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(file).parent_path()))
    EXPECT_EQ(e.path().filename(), "backend.json");
}

TEST(InstallStateTest, TimesCarryTheLocalOffsetAndRoundTrip) {
  LocalZone zone("UTC-05:30");  // POSIX sign: five and a half hours east
  EXPECT_EQ(FormatStateTime(at(0)), "1970-01-01T05:30:00+05:30");
  EXPECT_EQ(FormatStateTime(at(0, 1)), "1970-01-01T05:30:00.000000001+05:30");
  // No install time is written as the zero time with Z, even though the local zone is five and a
  // half hours east.
  EXPECT_EQ(FormatStateTime(std::nullopt), "0001-01-01T00:00:00Z");

  testing::TempRoot root;
  // The empty file puts the path in place; the write then has to replace an existing file rather
  // than create one.
  const std::string file = root.write(paths::InstallStateFile, "");
  InstallState s{42, false, "boot", at(1717000000, 5000)};
  ASSERT_TRUE(WriteState(file, s));
  InstallState back;
  ASSERT_TRUE(ReadInstallState(file, back));
  EXPECT_EQ(back.sequence, 42u);
  EXPECT_EQ(back.bootId, "boot");
  ASSERT_TRUE(back.installedAt.has_value());
  // Compared as instants, so the local offset in the text must be undone on reading and the 5000
  // ns must not be lost.
  EXPECT_EQ(*back.installedAt, *s.installedAt);
}

TEST(InstallStateTest, ParsesTimeTexts) {
  // For an accepted text, an empty unix value means the zero time, which must come back as no time
  // at all. For a refused text it is not looked at.
  struct Case {
    const char* text;
    bool ok;
    std::optional<int64_t> unix;
  };
  // Three spellings share one instant: 12:00Z, 17:30 at +05:30 and 06:00 at -06:00 are all
  // 1709208000. The zero time is recognised with +00:00 as well as with Z.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", true, std::nullopt},
      {"0001-01-01T00:00:00+00:00", true, std::nullopt},
      {"2024-02-29T12:00:00Z", true, 1709208000},
      {"2024-02-29T17:30:00+05:30", true, 1709208000},
      {"2024-02-29T06:00:00.000-06:00", true, 1709208000},
      {"2023-02-29T12:00:00Z", false, {}},
      {"2024-01-01T24:00:00Z", false, {}},
      {"2024-01-01T12:00:00", false, {}},
      {"2024-01-01 12:00:00Z", false, {}},
      {"2024-01-01T12:00:00.Z", false, {}},
      {"2024-01-01T12:00:00Zx", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseStateTime(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    // A refused text has no value, so the loop must move on before the result is dereferenced.
    if (!c.ok) continue;
    if (!c.unix) {
      EXPECT_FALSE(r->has_value()) << c.text;
    } else {
      ASSERT_TRUE(r->has_value()) << c.text;
      EXPECT_EQ(duration_cast<seconds>((*r)->time_since_epoch()).count(), *c.unix) << c.text;
    }
  }
}

TEST(InstallStateTest, ReadsLikeTheWriterDecodes) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool ok;
    uint64_t sequence;
    bool pending;
    const char* bootId;
    bool installed;
  };
  // Failures differ in how much they leave behind. A syntax error, or data after the object, sets
  // nothing. A number or text of the wrong type loses that field and decoding goes on, so pending
  // and bootId still arrive. A bad installedAt ends decoding there: sequence 2 before it is kept,
  // pending after it is not. Null counts as no value, so a second installedAt of null keeps the
  // time from the first.
  const Case cases[] = {
      {"missing file is the zero state", nullptr, true, 0, false, "", false},
      {"full record", R"({"sequence":3,"pending":true,"bootId":"x","installedAt":"2024-05-01T10:00:00Z"})", true, 3,
       true, "x", true},
      {"keys without regard to case, unknown ignored",
       R"({"SEQUENCE":4,"Pending":true,"BOOTID":"y","other":[1],"installedat":"2024-05-01T10:00:00Z"})", true, 4,
       true, "y", true},
      {"null leaves fields alone", R"({"sequence":null,"bootId":null})", true, 0, false, "", false},
      {"top-level null", "null", true, 0, false, "", false},
      {"type mismatch keeps the rest", R"({"sequence":"5","pending":true,"bootId":"z"})", false, 0, true, "z",
       false},
      {"negative sequence", R"({"sequence":-1})", false, 0, false, "", false},
      {"fractional sequence", R"({"sequence":1.5})", false, 0, false, "", false},
      {"bad time stops decoding", R"({"sequence":2,"installedAt":"yesterday","pending":true})", false, 2, false, "",
       false},
      {"time of the wrong type stops decoding", R"({"pending":true,"installedAt":5,"bootId":"q"})", false, 0, true,
       "", false},
      {"null time leaves it alone", R"({"installedAt":"2024-05-01T10:00:00Z","INSTALLEDAT":null})", true, 0, false,
       "", true},
      {"syntax error decodes nothing", R"({"sequence":9,)", false, 0, false, "", false},
      {"trailing data", R"({"sequence":9} {})", false, 0, false, "", false},
      {"not an object", "[1]", false, 0, false, "", false},
  };
  for (const auto& c : cases) {
    testing::TempRoot root;
    if (c.content) root.write(paths::InstallStateFile, c.content);
    InstallState s;
    s.sequence = 99;  // the reader starts from the zero state
    // The status is kept instead of asserted, because the fields are compared for failed reads
    // too.
    const Status st = ReadInstallState(root.path(paths::InstallStateFile), s);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    EXPECT_EQ(s.sequence, c.sequence) << c.name;
    EXPECT_EQ(s.pending, c.pending) << c.name;
    EXPECT_EQ(s.bootId, c.bootId) << c.name;
    EXPECT_EQ(s.installedAt.has_value(), c.installed) << c.name;
  }
}

TEST(InstallStateTest, UnreadableFileIsAnError) {
  testing::TempRoot root;
  // A path that exists but cannot be read as a file is an error, unlike an absent file, which
  // reads as the zero state.
  std::filesystem::create_directories(root.path(paths::InstallStateFile));  // a directory, not a file
  InstallState s;
  EXPECT_FALSE(ReadInstallState(root.path(paths::InstallStateFile), s));
}

TEST(InstallStateTest, NeedsRebootOnlyForAnInstallOfThisBoot) {
  // The base case has an install time, no pending flag and a boot ID equal to the current one. The
  // cases below change one of these at a time, and each change turns the answer to false.
  const InstallState installed{5, false, "boot-a", at(1700000000)};
  EXPECT_TRUE(installed.NeedsReboot("boot-a"));
  EXPECT_FALSE(installed.NeedsReboot("boot-b"));
  EXPECT_FALSE(installed.NeedsReboot(""));
  InstallState pending = installed;
  pending.pending = true;
  EXPECT_FALSE(pending.NeedsReboot("boot-a"));
  InstallState never = installed;
  never.installedAt.reset();
  EXPECT_FALSE(never.NeedsReboot("boot-a"));
  // Both boot IDs are empty and so equal, yet a default state has no install time and must not ask
  // for a reboot.
  EXPECT_FALSE(InstallState{}.NeedsReboot(""));
}

TEST(InstallStateTest, BootIdIsTrimmedAndEmptyWhenUnreadable) {
  testing::TempRoot root;
  const auto sys = root.system();
  // With no boot ID file the answer is empty text, not an error.
  EXPECT_EQ(BootID(sys), "");
  root.write(paths::BootIdFile, "  6f1c2d3e-aaaa-bbbb-cccc-0123456789ab\n");
  EXPECT_EQ(BootID(sys), "6f1c2d3e-aaaa-bbbb-cccc-0123456789ab");
}

TEST(InstallStateTest, FailedSaveLeavesNoTemporaryFile) {
  testing::TempRoot root;
  const std::string dir = root.dir() / "state";
  std::filesystem::create_directories(dir + "/target.json");  // rename over a non-empty directory fails
  root.write("/state/target.json/keep", "x");
  EXPECT_FALSE(SaveJson(dir, dir + "/target.json", nlohmann::ordered_json{{"a", "<&>"}}));
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  // The one entry is target.json itself, so anything more would be a leftover from the failed
  // save.
  EXPECT_EQ(entries, 1);
  ASSERT_TRUE(SaveJson(dir, dir + "/other.json", nlohmann::ordered_json{{"a", "<&>"}}));
  EXPECT_EQ(root.read("/state/other.json"), "{\"a\":\"\\u003c\\u0026\\u003e\"}\n");
}

}  // namespace
}  // namespace vorn::updates
