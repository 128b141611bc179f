/*
 * Runs Upgrade over small SQLite files and checks which steps were applied, what version the file
 * ends at and what the caller gets back. Upgrade returns the version found before it ran, so a
 * second run over a current file returns the full step count. The version lives in SQLite's
 * user_version, which one test sets by hand to pose as a later program.
 */
#include "sqlschema/schema_version.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace vorn::sqlschema {
namespace {

// The third step copies rows out of a, so what lands in b shows when that step ran. The added
// column is NOT NULL and needs its default, since SQLite refuses such a column without one.
constexpr Step Steps[] = {
    {"CREATE TABLE a (x INTEGER);"},
    {"ALTER TABLE a ADD COLUMN y TEXT NOT NULL DEFAULT 'two';"},
    {"CREATE TABLE b (z INTEGER); INSERT INTO b SELECT x FROM a;"},
};

std::string columns(SQLite::Database& db, const std::string& table) {
  std::string out;
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
  q.bind(1, table);
  while (q.executeStep()) out += q.getColumn(0).getString() + " ";
  return out;
}

// A file at each earlier version is brought up by exactly the steps past it, in order.
TEST(SchemaVersion, AppliesTheStepsPastTheFilesVersionInOrder) {
  for (int from = 0; from <= 3; ++from) {
    SCOPED_TRACE(from);
    testing::TempRoot root;
    SQLite::Database db((root.dir() / "f.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Running only the first `from` steps produces a file at that version; for 0 the span is empty
    // and no table exists yet.
    ASSERT_TRUE(Upgrade(db, std::span(Steps, size_t(from))));
    if (from >= 1) db.exec("INSERT INTO a (x) VALUES (7)");
    auto before = Upgrade(db, Steps);
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(*before, from);
    EXPECT_EQ(*Version(db), 3);
    EXPECT_EQ(columns(db, "a"), "x y ");
    // The row 7 reaches b only when the third step runs after the insert: from 1 or 2 gives 1 row.
    // From 0 had no table to insert into, and from 3 had already run the copy, so both give 0.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM b").getInt(), from >= 1 && from < 3 ? 1 : 0);
    EXPECT_EQ(*Upgrade(db, Steps), 3) << "a second open changes nothing";
  }
}

TEST(SchemaVersion, AFailingStepKeepsTheFileAtItsLastGoodVersion) {
  testing::TempRoot root;
  SQLite::Database db((root.dir() / "f.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // The second step creates c and then fails on its next statement, so both the finished first
  // step and the half-done one can be checked.
  const Step broken[] = {Steps[0], {"CREATE TABLE c (q INTEGER); ALTER TABLE missing ADD COLUMN q;"}};
  auto up = Upgrade(db, broken);
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().text().find("upgrade database schema: no such table: missing"), std::string::npos)
      << up.error().text();
  EXPECT_EQ(*Version(db), 1);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'c'").getInt(), 0) << "half a step stayed";
}

TEST(SchemaVersion, AFileOfANewerProgramIsRefusedUntouched) {
  testing::TempRoot root;
  SQLite::Database db((root.dir() / "f.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA user_version = 9");
  auto up = Upgrade(db, Steps);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().is(NewerSchema));
  EXPECT_EQ(up.error().text(), "database schema 9 is newer than this program's 3");
  // sqlite_master still being empty shows the refusal came before the first step, not after some
  // had run.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master").getInt(), 0);
}

}  // namespace
}  // namespace vorn::sqlschema
