/*
 * Writes settings files into a temporary root and checks what ReadClipSettings makes of them. A
 * failed read or a refused value still yields 10 minutes, with the error beside it, so a caller
 * has a usable length in either case. The last test covers Valid() and the JSON encoding.
 */
#include "recorder/clip_settings.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::recorder {
namespace {

TEST(ClipSettings, MissingFileMeansTenMinutes) {
  testing::TempRoot tmp;
  auto r = ReadClipSettings(tmp.system());
  EXPECT_EQ(r.minutes, 10);
  EXPECT_FALSE(r.error);
}

TEST(ClipSettings, ReadsTheFile) {
  // An absent or null value counts as not set: 10 minutes and no error. A wrong type, an unlisted
  // length or broken JSON gives 10 with an error. 1e1 is refused although it equals 10, so the
  // notation counts too.
  struct Case {
    const char* content;
    int minutes;
    bool invalid;
  } cases[] = {
      {R"({"minutes":30})", 30, false},
      {R"({"Minutes":20})", 20, false},
      {R"({"MINUTES":60,"other":"x"})", 60, false},
      {R"({"minutes":20,"Minutes":30})", 20, false},  // the exact key wins
      {R"({})", 10, false},
      {"null", 10, false},
      {R"({"minutes":null})", 10, false},
      {R"({"minutes":15})", 10, true},
      {R"({"minutes":"30"})", 10, true},
      {R"({"minutes":30.5})", 10, true},
      {R"({"minutes":1e1})", 10, true},
      {R"({"minutes":-10})", 10, true},
      {R"({"minutes":99999999999999999999})", 10, true},
      {R"([30])", 10, true},
      {R"(30)", 10, true},
      {"", 10, true},
      {"{", 10, true},
      {R"({"minutes":30} x)", 10, true},
  };
  for (const auto& c : cases) {
    testing::TempRoot tmp;
    tmp.write(platform::paths::RecordingSettings, c.content);
    auto r = ReadClipSettings(tmp.system());
    EXPECT_EQ(r.minutes, c.minutes) << c.content;
    EXPECT_EQ(bool(r.error), c.invalid) << c.content;
    // Testing r.error again avoids reading an empty optional when the check above has just failed.
    if (c.invalid && r.error) {
      EXPECT_EQ(r.error->text(), "invalid recording clip duration") << c.content;
    }
  }
}

TEST(ClipSettings, UnreadableFileGivesTheReadError) {
  testing::TempRoot tmp;
  // A directory in the file's place makes the read fail with EISDIR even for root, whom missing
  // permissions would not stop.
  std::filesystem::create_directories(tmp.path(platform::paths::RecordingSettings));
  auto r = ReadClipSettings(tmp.system());
  EXPECT_EQ(r.minutes, 10);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->errnum(), EISDIR);
}

TEST(ClipSettings, ValidLengthsAndEncoding) {
  for (int m : {10, 20, 30, 60}) EXPECT_TRUE(ClipSettings{m}.Valid()) << m;
  for (int m : {0, 5, 15, 45, 61, -10}) EXPECT_FALSE(ClipSettings{m}.Valid()) << m;
  EXPECT_EQ(ClipSettings{30}.toJson().text(), R"({"minutes":30})");
}

}  // namespace
}  // namespace vorn::recorder
