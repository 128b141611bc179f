/*
 * Fills a backup record in a temporary SQLite file for two accounts and two cameras, then opens
 * the same file with plain SQLite to read its version number and raise it past what the code
 * knows.
 */
#include "backend/cloud/cloud_backups.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

TEST(CloudBackups, RecordsClipsPerAccountAndCameraAndKeepsItsSchemaVersion) {
  vorn::testing::TempRoot root;
  const std::string path = (root.dir() / "cloud-recordings.sqlite").string();
  {
    auto db = CloudBackups::Open(path);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->add("lic-a", "front", "a.mp4"));
    ASSERT_TRUE((*db)->add("lic-a", "front", "a.mp4")) << "a second record of a clip is no error";
    ASSERT_TRUE((*db)->add("lic-a", "yard", "b.mp4"));
    ASSERT_TRUE((*db)->add("lic-b", "front", "c.mp4"));
    EXPECT_EQ(*(*db)->names("lic-a", "front"), (std::set<std::string>{"a.mp4"}));
    EXPECT_EQ(*(*db)->names("lic-b", "front"), (std::set<std::string>{"c.mp4"}));
    EXPECT_TRUE((*db)->names("lic-b", "yard")->empty());
  }
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), int(CloudBackupSchemaSteps().size()));
    // The stored version is now one above the number of schema steps, which the Open below must
    // refuse. This connection closes with its block, before that Open runs.
    db.exec("PRAGMA user_version = " + std::to_string(CloudBackupSchemaSteps().size() + 1));
  }
  EXPECT_FALSE(CloudBackups::Open(path)) << "a newer program's file is left alone";
}

}  // namespace
}  // namespace vorn::backend
