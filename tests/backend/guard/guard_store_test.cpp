/*
 * Checks how Guard state reaches the disk and comes back, when a monitor cannot be opened, and how
 * guardWrite() replaces a file. Most tests work in a temporary root of their own: a monitor is
 * opened on a state directory, changed under its mutex and saved with persist(), and a second one
 * opened on the same directory shows what survived. A state file that cannot be understood has to
 * leave Guard unavailable and the file untouched, not start again from an empty state.
 */
#include "backend/guard/guard_store.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "backend/shell/services_setup.hpp"
#include "json/encode.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono;
using vorn::testing::TempRoot;

// The window crosses midnight and belongs to the day it starts on. With day 1, Monday, it opens on
// Monday at 23:00 and runs to Tuesday 07:00, although Tuesday is not in the list.
guardRule nightRule() {
  guardRule r;
  r.id = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  r.camera = "front";
  r.name = "Till";
  r.enabled = true;
  r.mode = "object";
  r.zone = {0.1, 0.2, 0.3, 0.4, {{0.1, 0.2}, {0.4, 0.2}, {0.25, 0.6}}};
  r.start = "23:00";
  r.end = "07:00";
  r.days = {1};
  r.threshold = 20;
  r.confirmSeconds = 5;
  r.cooldownSeconds = 60;
  r.targetClasses = {"person"};
  r.retentionDays = 14;
  return r;
}

std::string lumaImage() {
  std::string pixels(GuardReferenceBytes, '\0');
  // 7 and 256 share no factor, so the pixels run through all 256 byte values, zero and those above
  // 127 included. The text form in the state file has to carry each of them unharmed.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7);
  return pixels;
}

TEST(GuardStore, ReferencesSurviveARestartInsideTheirWindow) {
  TempRoot root;
  const std::string state = root.dir().string() + "/state";
  const guardRule rule = nightRule();
  // Monday 23:30, the window of Monday 2026-03-02.
  const auto learnedAt = local_days{year{2026} / March / 2} + 23h + 30min;
  {
    auto m = guardMonitor::open(root.system(), state);
    ASSERT_TRUE(m);
    // Declared after m, so it is released before the monitor goes at the end of the block. The
    // second open then has nothing but the file to start from.
    std::lock_guard lock(m->mu);
    m->state.rules.push_back(rule);
    m->state.masks.push_back({"MASKAAAAAAAAAAAAAAAAAAAAAA", "front", "Tree", {{0, 0}, {1, 0}, {0, 1}}});
    // Stored under the rule's id together with the window it was learned in. Comparing that text
    // with cycle() at a later time tells whether the reference still applies.
    m->state.references[rule.id] = {rule.cycle(learnedAt), lumaImage()};
    guardEvent event;
    event.id = "EVENTAAAAAAAAAAAAAAAAAAAAA";
    event.sequence = 3;
    event.camera = "front";
    event.at = std::chrono::system_clock::now();
    event.label = "person";
    event.confidence = 0.5;
    m->state.events.push_back(event);
    m->state.sequence = 3;
    ASSERT_TRUE(m->persist());
  }
  const std::string written = root.read("/state/guard/state.json");
  EXPECT_EQ(written.substr(0, 10), R"({"rules":[)");
  EXPECT_EQ(written.back(), '}') << "one compact object";

  auto again = guardMonitor::open(root.system(), state);
  ASSERT_TRUE(again);
  std::lock_guard lock(again->mu);
  // Comparing the whole encoded text covers all written fields at once, the event's time and the
  // mask's points among them.
  EXPECT_EQ(json::Encode(again->state.toJson().value()), written) << "read back unchanged";
  ASSERT_EQ(again->state.references.count(rule.id), 1u);
  const guardReference& ref = again->state.references.at(rule.id);
  EXPECT_EQ(ref.pixels, lumaImage());
  const guardRule& back = again->state.rules.at(0);
  // Tuesday 06:59 is still Monday's window: the stored reference is the current one.
  EXPECT_EQ(back.cycle(local_days{year{2026} / March / 3} + 6h + 59min), ref.cycle);
  // Tuesday 23:30 is no window of this rule, Monday a week later another one.
  EXPECT_EQ(back.cycle(local_days{year{2026} / March / 3} + 23h + 30min), "");
  EXPECT_NE(back.cycle(local_days{year{2026} / March / 9} + 23h + 30min), ref.cycle);
  EXPECT_EQ(again->state.sequence, 3);
  EXPECT_EQ(again->state.masks.at(0).name, "Tree");
}

// The reader accepts keys it does not know, but a single value of the wrong type makes the whole
// text unreadable; the bad entry is not skipped.
TEST(GuardStore, FileShapes) {
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  } cases[] = {
      {"empty object", "{}", true},
      {"null", "null", true},
      {"unknown keys and other case", R"({"Rules":[],"future":1,"SEQUENCE":9})", true},
      {"reference of any length", R"({"references":{"A":{"cycle":"2026-03-02","pixels":"AAEC"}}})", true},
      {"reference not base64", R"({"references":{"A":{"cycle":"x","pixels":"***"}}})", false},
      {"rules not an array", R"({"rules":{}})", false},
      {"threshold as text", R"({"rules":[{"threshold":"20"}]})", false},
      {"sequence with a fraction", R"({"sequence":1.5})", false},
      {"cut short", R"({"rules":[)", false},
      {"trailing text", "{} x", false},
      {"empty file", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(readGuardStore(c.text).ok(), c.readable) << c.what;
  auto empty = readGuardStore("{}");
  ASSERT_TRUE(empty);
  // An empty list of masks is left out, while the other four keys are written even when they hold
  // nothing.
  EXPECT_EQ(json::Encode(empty->toJson().value()), R"({"rules":[],"events":[],"references":{},"sequence":0})");
}

TEST(GuardStore, UnavailableWithoutAStateDirectoryOrWithADamagedFile) {
  TempRoot root;
  EXPECT_FALSE(guardMonitor::open(root.system(), ""));

  // A file where the Guard directory should be.
  root.write("/blocked/guard", "x");
  std::vector<std::string> lines = testing::linesLoggedBy([&] {
    EXPECT_FALSE(guardMonitor::open(root.system(), root.dir().string() + "/blocked"));
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("guard directory: "), std::string::npos) << lines[0];

  // Well-formed JSON, but the id is a number where text is expected, which is enough to count as
  // damaged.
  const std::string damaged = R"({"rules":[{"id":1}]})";
  root.write("/state/guard/state.json", damaged);
  lines = testing::linesLoggedBy([&] { EXPECT_FALSE(guardMonitor::open(root.system(), root.dir().string() + "/state")); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Guard state could not be read. Guard is unavailable."), std::string::npos);
  EXPECT_EQ(root.read("/state/guard/state.json"), damaged) << "left as it was";

  // A state.json that cannot be read as a file: unavailable, nothing logged.
  std::filesystem::create_directories(root.path("/other/guard/state.json"));
  lines = testing::linesLoggedBy([&] { EXPECT_FALSE(guardMonitor::open(root.system(), root.dir().string() + "/other")); });
  EXPECT_TRUE(lines.empty());
}

TEST(GuardStore, TheServicesOpenTheMonitorOnce) {
  TempRoot root;
  platform::System sys = root.system();
  DashboardOptions options;
  // options holds a pointer to sys, so sys has to outlive it.
  options.sys = &sys;
  options.stateDirectory = root.dir().string() + "/state";
  root.write("/state/guard/state.json", "{broken");
  auto damaged = BuildServices(ServicesSettingsFor(options, false));
  EXPECT_FALSE(damaged->guard);
  // The file is readable now, yet the services built before keep the result of their first
  // attempt.
  root.write("/state/guard/state.json", "{}");
  EXPECT_FALSE(damaged->guard) << "a failed open stays failed";

  options.stateDirectory = root.dir().string() + "/fresh";
  auto fresh = BuildServices(ServicesSettingsFor(options, false));
  ASSERT_TRUE(fresh->guard);
  struct stat st {};
  ASSERT_EQ(::stat(guardDirectory(options.stateDirectory).c_str(), &st), 0);
  // The mask drops the file type bits. What remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Preview mode has no Guard and makes no Guard directory.
  options.stateDirectory = root.dir().string() + "/preview";
  EXPECT_FALSE(BuildServices(ServicesSettingsFor(options, true))->guard);
  EXPECT_FALSE(std::filesystem::exists(guardDirectory(options.stateDirectory)));
}

TEST(GuardStore, AtomicWriteLeavesNoTemporaryFile) {
  TempRoot root;
  const std::string dir = root.dir().string();
  ASSERT_TRUE(guardWrite(dir + "/photo.jpg", "first"));
  ASSERT_TRUE(guardWrite(dir + "/photo.jpg", "second"));
  EXPECT_EQ(root.read("/photo.jpg"), "second");
  struct stat st {};
  ::stat((dir + "/photo.jpg").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A directory with something in it cannot be replaced by a file, so this write has to fail. The
  // loop below then covers the failure path as well as the two successful writes.
  std::filesystem::create_directories(dir + "/taken/x");
  EXPECT_FALSE(guardWrite(dir + "/taken", "third"));
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++entries;
    // With position 0, rfind can match only at the start of the name, so a result of 0 would mean
    // a temporary file was left behind.
    EXPECT_NE(e.path().filename().string().rfind(".guard-", 0), 0u) << e.path();
  }
  // photo.jpg and taken. The iterator does not descend, so taken/x is not counted.
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace vorn::backend
