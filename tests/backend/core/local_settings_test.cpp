/*
 * Tests how a settings file is saved: the exact bytes and mode on success, and an undisturbed
 * directory on failure. Each test works in a temporary root of its own and reads the result back
 * from disk. The saved value may be a sorted nlohmann object or a json::Value, which keeps the
 * order of insertion.
 */
#include "backend/core/local_settings.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
using vorn::testing::TempRoot;

// Sorted, because a directory iterator gives its entries in no fixed order.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LocalSettings, WritesCompactSortedJsonWithLineFeedAndMode0600) {
  TempRoot root;
  const std::string dir = root.dir().string();
  // An older file with mode 0644 is in the way, so the test also shows that saving replaces the
  // content and does not keep the wider mode.
  root.write("/disk-names.json", "{\"old\":\"x\"}\n", 0644);
  nlohmann::json diskNames;
  diskNames["b"] = "Disk <2> & more";
  diskNames["a"] = "Archive";
  // With an empty mask the mode found below is the one the save asked for, not one narrowed by the
  // environment. The mask belongs to the whole process, so it is put back after the save.
  const mode_t oldMask = ::umask(0);
  ASSERT_TRUE(saveLocalSettings(dir, "disk-names.json", diskNames));
  ::umask(oldMask);
  EXPECT_EQ(root.read("/disk-names.json"), "{\"a\":\"Archive\",\"b\":\"Disk \\u003c2\\u003e \\u0026 more\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat((root.dir() / "disk-names.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names(root.dir()), std::vector<std::string>{"disk-names.json"});
}

TEST(LocalSettings, RecordsKeepTheirKeyOrder) {
  TempRoot root;
  json::Value record;
  // The keys are not in alphabetical order, so sorting them would change the expected text.
  record["token"] = "t";
  record["license"] = "l";
  record["enabled"] = true;
  ASSERT_TRUE(saveLocalSettings(root.dir().string(), "cloud-storage.json", record));
  EXPECT_EQ(root.read("/cloud-storage.json"), "{\"token\":\"t\",\"license\":\"l\",\"enabled\":true}\n");
}

TEST(LocalSettings, FailuresLeaveTargetAndNoTemporary) {
  TempRoot root;
  // The directory is never created.
  EXPECT_FALSE(saveLocalSettings(root.path("/missing"), "x.json", nlohmann::json::object()));
  EXPECT_FALSE(fs::exists(root.path("/missing")));
  // A failed rename (a non-empty directory in the way) leaves what is there.
  root.write("/bound-video-devices.json/keep", "x");
  EXPECT_FALSE(saveLocalSettings(root.dir().string(), "bound-video-devices.json", nlohmann::json::array()));
  EXPECT_TRUE(fs::is_directory(root.path("/bound-video-devices.json")));
  EXPECT_EQ(names(root.dir()), std::vector<std::string>{"bound-video-devices.json"});
  // Neither an empty directory nor a name that leaves it is accepted.
  EXPECT_FALSE(saveLocalSettings("", "x.json", nlohmann::json::object()));
  EXPECT_FALSE(saveLocalSettings(root.dir().string(), "../x.json", nlohmann::json::object()));
  // This is where "../x.json" would have landed.
  EXPECT_FALSE(fs::exists(root.dir().parent_path() / "x.json"));
}

}  // namespace
}  // namespace vorn::backend
