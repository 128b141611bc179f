/*
 * Drives the audit database through its vault and then mostly looks at the same file over a
 * separate SQLite connection, so the checks rest on what is on disk and not on what the vault
 * remembers. The vault opens its file on first use: recording or listing is enough, and settings
 * given by configure() count from the next use on. New rows go to the write-ahead log first, so
 * flush() has to run before a test moves the main file by itself.
 */
#include "backend/users/forensic_vault.hpp"

#include <sys/stat.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backend/users/passwords.hpp"
#include "json/encode.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
using vorn::testing::TempRoot;

// The order of the members matters: they are initialised from top to bottom, and `vault` is built
// from settings(), which reads `path` and takes the address of `sys`.
struct Vault {
  TempRoot root;
  platform::System sys = root.system();
  // Neither "state" nor "deep" exists yet, so every test built on this also depends on the vault
  // making its own directories.
  std::string path = (root.dir() / "state" / "deep" / "forensic_vault.db").string();
  ForensicVault vault{settings()};

  ForensicVaultSettings settings(std::string password = "") const {
    ForensicVaultSettings s;
    s.sys = &sys;
    // The blanks are there on purpose: the path has to be trimmed, or the file would not be found
    // at `path`.
    s.dbPathSetting = "  " + path + " ";
    s.adminPasswordSetting = std::move(password);
    return s;
  }
  // A second, independent connection, as another program would open the file.
  SQLite::Database other() const { return SQLite::Database(path, SQLite::OPEN_READWRITE); }
};

TEST(ForensicVault, PathComesFromTheSettingElseTheStateDirectory) {
  TempRoot root;
  platform::System sys = root.system();
  // An explicit path wins and is taken as written, not placed below the test root. A setting of
  // blanks counts as none and falls back to the state directory, which is itself trimmed of blanks
  // and its last slash. With neither set, the default directory is used, and that one does lie
  // below the root.
  struct Case {
    std::string setting, state, want;
  } cases[] = {
      {" /data/v.db\n", "/state", "/data/v.db"},
      {"   ", " /state/ ", "/state/forensic_vault.db"},
      {"", "", root.path(platform::paths::DefaultStateDir) + "/forensic_vault.db"},
  };
  for (const Case& c : cases) {
    ForensicVaultSettings s;
    s.sys = &sys;
    s.dbPathSetting = c.setting;
    s.stateDirectory = c.state;
    EXPECT_EQ(resolveForensicDBPath(s), c.want) << c.setting << "|" << c.state;
  }
}

TEST(ForensicVault, OpensOnceWithWalAndMakesMissingDirectories) {
  Vault v;
  auto first = v.vault.open();
  ASSERT_TRUE(first) << first.error().text();
  auto second = v.vault.open();
  ASSERT_TRUE(second);
  // Both calls have to yield the same connection; the second must not open the file again.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_TRUE(fs::exists(v.path));
  // SQLite makes the -wal file for writes, so a row is recorded before the modes of both files are
  // checked.
  ASSERT_TRUE(v.vault.record("u", "ADMIN", "a", "t", {}, ""));
  // The log holds the same rows as the main file until they are moved over, so it has to be just
  // as closed to other users.
  for (std::string file : {v.path, v.path + "-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  SQLite::Database db = v.other();
  // WAL mode is stored in the database file itself, which is why a connection that never asked for
  // it still reports it.
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  // Three tables, one index and the two triggers that keep audit rows unchanged: six names, so the
  // count drops if any one is missing.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('immutable_audit_log', "
                          "'rbac_users', 'forensic_detections', 'idx_forensic_detections_filter', "
                          "'prevent_immutable_audit_log_update', 'prevent_immutable_audit_log_delete')")
                .getInt(),
            6);
}

TEST(ForensicVault, SeedsAdminWithEmptyHashOrTheSettingsPassword) {
  for (std::string password : {std::string(), std::string("first secret")}) {
    Vault v;
    // The first user is written when the file is opened, so the password has to be set before
    // open().
    v.vault.configure(v.settings(password));
    ASSERT_TRUE(v.vault.open());
    SQLite::Database db = v.other();
    SQLite::Statement q(db, "SELECT username, role, password_hash, active, created_at FROM rbac_users");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "admin");
    EXPECT_EQ(q.getColumn(1).getString(), "ADMIN");
    const std::string hash = q.getColumn(2).getString();
    if (password.empty()) {
      EXPECT_EQ(hash, "");
    } else {
      // A fresh hash must verify and already be in the current format; "outdated" would ask for it
      // to be made again. The password with a blank at its end has to fail, which shows that it is
      // not trimmed.
      EXPECT_TRUE(verifyPassword(hash, password).matches);
      EXPECT_FALSE(verifyPassword(hash, password).outdated);
      EXPECT_FALSE(verifyPassword(hash, "first secret ").matches);
    }
    EXPECT_EQ(q.getColumn(3).getInt(), 1);
    EXPECT_EQ(q.getColumn(4).getString().size(), 20u);
    // There is no second row: the new database starts with this one user.
    EXPECT_FALSE(q.executeStep());
  }
}

TEST(ForensicVault, StoresEventsWithTheirNormalisedFields) {
  Vault v;
  // A blank actor becomes "system", while " alice " keeps its blanks. Only an exact role name
  // stays; "investigator" in small letters and the unknown "OWNER" are both stored as ADMIN.
  // Details come out sorted by key, so z, a, m are written as a, m, z. JSON has no form for NaN or
  // infinity, and one such value reduces the whole object to {}, dropping even the good "ok" field
  // beside it.
  struct Case {
    std::string actor, role;
    AuditDetails details;
    std::string hash;
    std::string wantActor, wantRole, wantDetails;
  } cases[] = {
      {"  ", "GUARD_VIEW", {}, "", "system", "GUARD_VIEW", "{}"},
      {" alice ", "investigator", {{"reason", std::string("x")}}, "", " alice ", "ADMIN", "{\"reason\":\"x\"}"},
      {"bob", "OWNER", {{"z", true}, {"a", std::int64_t(3)}, {"m", 1.5}}, "ab12", "bob", "ADMIN",
       "{\"a\":3,\"m\":1.5,\"z\":true}"},
      {"carol", "INVESTIGATOR", {{"bad", std::nan("")}, {"ok", std::string("<y>")}}, "", "carol", "INVESTIGATOR", "{}"},
      {"dave", "ADMIN", {{"inf", HUGE_VAL}}, "", "dave", "ADMIN", "{}"},
  };
  for (const Case& c : cases) ASSERT_TRUE(v.vault.record(c.actor, c.role, "act", "tgt", c.details, c.hash));
  auto rows = v.vault.listAuditLogs(10);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Rows come newest first and the cases were written in order, so case i is found from the end:
    // of five, case 0 is row 4 and case 4 is row 0.
    const AuditLogEntry& e = (*rows)[std::size(cases) - 1 - i];
    const Case& c = cases[i];
    EXPECT_EQ(e.actor, c.wantActor) << i;
    EXPECT_EQ(e.role, c.wantRole) << i;
    EXPECT_EQ(e.detailsJson, c.wantDetails) << i;
    EXPECT_EQ(e.sha256Hash, c.hash) << i;
    EXPECT_EQ(e.action, "act");
    EXPECT_EQ(e.target, "tgt");
    // Twenty characters fit a date, a T, a time to the second and the closing Z, with no
    // fractions.
    EXPECT_EQ(e.occurredAt.size(), 20u);
    EXPECT_EQ(e.occurredAt.back(), 'Z');
  }
  // Row 2 is the middle of five and so bob's, the one case with a hash. The details stay a string
  // inside the JSON, which is why their quotes are escaped.
  EXPECT_EQ(json::Encode((*rows)[2].toJson()),
            "{\"id\":3,\"occurredAt\":\"" + (*rows)[2].occurredAt +
                "\",\"actor\":\"bob\",\"role\":\"ADMIN\",\"action\":\"act\",\"target\":\"tgt\","
                "\"detailsJson\":\"{\\\"a\\\":3,\\\"m\\\":1.5,\\\"z\\\":true}\",\"sha256Hash\":\"ab12\"}");
  // Row 0 has an empty hash, and the key is then left out instead of being sent empty.
  EXPECT_EQ(json::Encode((*rows)[0].toJson()).find("sha256Hash"), std::string::npos);
}

TEST(ForensicVault, ListingReadsNewestFirstWithinTheLimit) {
  Vault v;
  auto empty = v.vault.listAuditLogs(150);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // 520 rows are more than the largest limit tested, so a full answer is cut by the limit and not
  // by a lack of rows.
  for (int i = 0; i < 520; ++i) ASSERT_TRUE(v.vault.record("u", "ADMIN", "a" + std::to_string(i), "t", {}, ""));
  // Accepted limits reach up to 500. Anything outside, such as 0, -3 or 501, gives the default of
  // 100; 501 is not lowered to 500.
  struct Case {
    int limit;
    std::size_t want;
  } cases[] = {{0, 100}, {-3, 100}, {501, 100}, {1, 1}, {150, 150}, {500, 500}};
  for (const Case& c : cases) {
    auto rows = v.vault.listAuditLogs(c.limit);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.want) << c.limit;
    EXPECT_EQ(rows->front().action, "a519");
    EXPECT_EQ(rows->front().id, 520);
    // Ids falling by exactly one show that the order holds throughout and no row is left out.
    for (std::size_t i = 1; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].id, (*rows)[i - 1].id - 1);
  }
}

TEST(ForensicVault, AuditRowsCannotBeChangedOrDeletedByAnyClient) {
  Vault v;
  ASSERT_TRUE(v.vault.record("u", "ADMIN", "login", "dashboard", {}, ""));
  SQLite::Database db = v.other();
  // The ban lives in triggers inside the database, so it holds for a connection that knows nothing
  // of the vault. ADD_FAILURE is reached only if the statement did not throw.
  try {
    db.exec("UPDATE immutable_audit_log SET actor = 'mallory'");
    ADD_FAILURE() << "update succeeded";
  } catch (const SQLite::Exception& e) {
    EXPECT_STREQ(e.what(), "immutable_audit_log is append-only: UPDATE forbidden");
  }
  try {
    db.exec("DELETE FROM immutable_audit_log");
    ADD_FAILURE() << "delete succeeded";
  } catch (const SQLite::Exception& e) {
    EXPECT_STREQ(e.what(), "immutable_audit_log is append-only: DELETE forbidden");
  }
  // The sqlite3 command line meets the same triggers.
  for (const char* sql : {"UPDATE immutable_audit_log SET target = 'x';", "DELETE FROM immutable_audit_log;"}) {
    auto out = process::Command{"/usr/bin/sqlite3", {v.path, sql}}.timeout(std::chrono::seconds(30)).run(tasks::Context());
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_FALSE(out->success());
    EXPECT_NE(out->err.find("append-only"), std::string::npos) << out->err;
  }
  // Being refused is not enough: the single row must still be there with its first values.
  auto rows = v.vault.listAuditLogs(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].actor, "u");
  EXPECT_EQ((*rows)[0].target, "dashboard");
}

TEST(ForensicVault, FlushBeforeUseOpensNothingAndAfterUseEmptiesTheLog) {
  Vault v;
  // Flushing a vault that was never used succeeds and must not create the file as a side effect.
  EXPECT_TRUE(v.vault.flush());
  EXPECT_FALSE(fs::exists(v.path));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(v.vault.record("u", "ADMIN", "a", "t", {}, ""));
  // The log has to hold something first, or finding it empty after the flush would prove nothing.
  ASSERT_GT(fs::file_size(v.path + "-wal"), 0u);
  ASSERT_TRUE(v.vault.flush());
  // A size of zero means that the log was cut back as well as copied, so the main file can be
  // taken by itself.
  EXPECT_EQ(fs::file_size(v.path + "-wal"), 0u);
  SQLite::Database db(v.path, SQLite::OPEN_READONLY);
  // All 50 rows are still there when the file is read through another connection.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM immutable_audit_log").getInt(), 50);
}

TEST(ForensicVault, ParallelEventsAreAllKept) {
  Vault v;
  // The threads share one vault without any lock here, so keeping the writes in order is the
  // vault's own task.
  constexpr int Threads = 8, Each = 150;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < Threads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < Each; ++i)
          EXPECT_TRUE(v.vault.record("w" + std::to_string(t), "ADMIN", "a", std::to_string(i), {}, ""));
      });
  }
  // The writers were joined at the end of the block above, so all 8 * 150 = 1200 calls have
  // returned before the count.
  SQLite::Database db = v.other();
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM immutable_audit_log").getInt(), Threads * Each);
  // Every pair such as "w3/17" is written once. Counting distinct pairs rules out that one row was
  // stored twice while another was lost.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(DISTINCT actor || '/' || target) FROM immutable_audit_log").getInt(),
            Threads * Each);
}

TEST(ForensicVault, FailedOpenIsReportedLoggedAndRetried) {
  Vault v;
  // A file where the vault's directory should be.
  v.root.write("/state", "not a directory");
  std::vector<std::string> lines;
  // Log lines are caught only around the one failing call. The sink is taken away right after it,
  // as the lambda holds a reference to the local `lines`.
  log::SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  Status st = v.vault.record("u", "ADMIN", "forensic_export", "cam/clip", {}, "");
  log::SetSinkForTesting({});
  EXPECT_FALSE(st);
  ASSERT_EQ(lines.size(), 1u);
  // The log names the action that was lost, and the caller gets the failure as well.
  EXPECT_NE(lines[0].find("audit event forensic_export not recorded"), std::string::npos) << lines[0];
  fs::remove(v.root.dir() / "state");
  // The same vault object works once the obstacle is gone: a failed open is not remembered, and
  // the next call tries again.
  EXPECT_TRUE(v.vault.record("u", "ADMIN", "forensic_export", "cam/clip", {}, ""));
}

TEST(ForensicVault, ChangingThePathOpensTheNewFile) {
  Vault v;
  ASSERT_TRUE(v.vault.record("u", "ADMIN", "a", "t", {}, ""));
  // settings() reads `path`, so the new path has to be in place before configure() is called.
  v.path = (v.root.dir() / "other.db").string();
  v.vault.configure(v.settings());
  auto rows = v.vault.listAuditLogs(10);
  ASSERT_TRUE(rows);
  // The row recorded before belongs to the old file; the new one starts out empty.
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(fs::exists(v.path));
}

// A vault made before versions were kept (no user_version, its tables and rows in place)
// is brought to the latest version with every row kept; a newer program's file is not
// written to.
TEST(ForensicVault, SchemaUpgradesKeepRowsAndANewerFileIsRefused) {
  Vault v;
  ASSERT_TRUE(v.vault.record("u", "ADMIN", "before", "t", {}, ""));
  ASSERT_TRUE(v.vault.flush());
  v.vault.configure(v.settings());
  {
    SQLite::Database db = v.other();
    // The version stored in the file equals the number of schema steps that have been applied to
    // it.
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), int(VaultSchemaSteps().size()));
    db.exec("PRAGMA user_version = 0");
  }
  // With version 0 but every table present, the upgrade starts from the first step, so the steps
  // have to cope with objects that already exist.
  ForensicVault again{v.settings()};
  auto rows = again.listAuditLogs(10);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].action, "before");
  {
    SQLite::Database db = v.other();
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), int(VaultSchemaSteps().size()));
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM rbac_users").getInt(), 1) << "admin is not seeded twice";
    // One more than this program knows, as a later program with one further step would leave it.
    db.exec("PRAGMA user_version = " + std::to_string(VaultSchemaSteps().size() + 1));
  }
  ForensicVault newer{v.settings()};
  Status st = newer.record("u", "ADMIN", "after", "t", {}, "");
  ASSERT_FALSE(st);
  const std::string newerText = "database schema " + std::to_string(VaultSchemaSteps().size() + 1) +
                                " is newer than this program's " + std::to_string(VaultSchemaSteps().size());
  // The message is searched for and not compared whole, because more text may stand around it. It
  // names both versions, the file's and the program's.
  EXPECT_NE(st.error().text().find(newerText), std::string::npos) << st.error().text();
}

// The vault file deleted or replaced under the running dashboard: the next row goes into
// the file now at the path, not into the unlinked one that vanishes at restart.
TEST(ForensicVault, ADeletedOrReplacedFileIsOpenedAgain) {
  Vault v;
  ASSERT_TRUE(v.vault.record("u", "ADMIN", "first", "t", {}, ""));
  // Opens the path anew for each count, so it sees the file that is there now, not the one the
  // vault may still hold open.
  auto count = [&](const std::string& action) {
    SQLite::Database db = v.other();
    SQLite::Statement q(db, "SELECT COUNT(*) FROM immutable_audit_log WHERE action = ?");
    q.bind(1, action);
    q.executeStep();
    return q.getColumn(0).getInt();
  };
  // The database and its two side files go together; a -wal file left behind would not belong to
  // the new database made at this path.
  for (const std::string& suffix : {"", "-wal", "-shm"}) fs::remove(v.path + suffix);
  ASSERT_TRUE(v.vault.record("u", "ADMIN", "after delete", "t", {}, ""));
  EXPECT_EQ(count("after delete"), 1);
  // The old row went with its file, so the vault did start a new database here.
  EXPECT_EQ(count("first"), 0);

  const std::string replacement = (v.root.dir() / "restored.db").string();
  {
    ForensicVaultSettings s = v.settings();
    s.dbPathSetting = replacement;
    ForensicVault restored{s};
    ASSERT_TRUE(restored.record("u", "ADMIN", "restored", "t", {}, ""));
    // Flushed because only the main file is moved below; rows still in the log would stay behind.
    ASSERT_TRUE(restored.flush());
  }
  // The write-ahead log of the open file would stand over any file put at its path.
  ASSERT_TRUE(v.vault.flush());
  fs::rename(replacement, v.path);
  ASSERT_TRUE(v.vault.record("u", "ADMIN", "after replace", "t", {}, ""));
  EXPECT_EQ(count("after replace"), 1);
  // Finding the restored row next to the new one shows that the vault wrote into the file put in
  // place and did not make another.
  EXPECT_EQ(count("restored"), 1);

  // Nothing can be opened at the path: the row is refused, not written into the old file.
  for (const std::string& suffix : {"", "-wal", "-shm"}) fs::remove(v.path + suffix);
  // A directory at the path cannot be opened as a database, so the vault has nowhere to write.
  fs::create_directory(v.path);
  EXPECT_FALSE(v.vault.record("u", "ADMIN", "nowhere", "t", {}, ""));
}

}  // namespace
}  // namespace vorn::backend
