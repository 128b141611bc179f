/*
 * Keeps clip names per license and camera in one SQLite table, upgrading the schema before an
 * object exists and turning exceptions into error results.
 */
#include "backend/cloud/cloud_backups.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace vorn::backend {
namespace {

// The key spans all three columns: two cameras may share a clip name, but a repeated triple
// conflicts, which add() relies on.
constexpr sqlschema::Step Steps[] = {{R"sql(
CREATE TABLE IF NOT EXISTS backups (
  license TEXT NOT NULL,
  camera TEXT NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY (license, camera, name)
);)sql"}};

Error dbError(const std::exception& e) { return Error(std::string("cloud backups: ") + e.what()); }

}  // namespace

std::span<const sqlschema::Step> CloudBackupSchemaSteps() { return Steps; }

CloudBackups::CloudBackups(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}
// Defined here because deleting db_ needs the complete SQLite::Database, which the header only
// forward-declares.
CloudBackups::~CloudBackups() = default;

Result<std::unique_ptr<CloudBackups>> CloudBackups::Open(const std::string& path) {
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    if (auto up = sqlschema::Upgrade(*db, Steps); !up) return up.error();
    // Plain new, since std::make_unique cannot reach the private constructor.
    return std::unique_ptr<CloudBackups>(new CloudBackups(std::move(db)));
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

Result<std::set<std::string>> CloudBackups::names(const std::string& license, const std::string& camera) {
  // Taken before the statement exists, so the statement is finalized before the lock is released.
  std::lock_guard lock(mu_);
  try {
    SQLite::Statement q(*db_, "SELECT name FROM backups WHERE license=? AND camera=?");
    q.bind(1, license);
    q.bind(2, camera);
    std::set<std::string> out;
    while (q.executeStep()) out.insert(q.getColumn(0).getString());
    return out;
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

Status CloudBackups::add(const std::string& license, const std::string& camera, const std::string& name) {
  std::lock_guard lock(mu_);
  try {
    // A triple already stored is skipped and still returns success. Values go in by position, so
    // the binds must follow the table's column order.
    SQLite::Statement q(*db_, "INSERT OR IGNORE INTO backups VALUES (?, ?, ?)");
    q.bind(1, license);
    q.bind(2, camera);
    q.bind(3, name);
    q.exec();
    return {};
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

}  // namespace vorn::backend
