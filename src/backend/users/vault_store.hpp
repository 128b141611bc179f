#pragma once
// Every statement on the forensic vault's file: the audit log, the dashboard's users and
// the schema with its upgrades. One connection per store, one statement at a time.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "files/unique_fd.hpp"
#include "sqlschema/schema_version.hpp"

namespace SQLite {
class Database;
}

namespace vorn::backend {

// Read by the users route to tell its two failures apart.
extern const ErrorKind VaultQueryFailed;  // the statement could not be prepared or run
extern const ErrorKind VaultRowFailed;    // a row could not be read

// The vault's schema, oldest step first.
std::span<const sqlschema::Step> VaultSchemaSteps();

struct AuditRow {
  std::int64_t id = 0;
  std::string occurredAt, actor, role, action, target, detailsJson, sha256Hash;
};

struct VaultUser {
  std::string username;
  std::string role;
  std::string passwordHash;
  bool active = false;
  std::string createdAt;
};

// Which forensic detections a search reads: each non-empty text is one condition (equal,
// or for the times at or after `from` and at or before `to`, compared as text).
struct ForensicDetectionFilter {
  std::string camera, from, to, objectType, dominantColor;
  int limit = 500;
};

// One row of forensic_detections as stored; `embedding` holds the blob's bytes.
struct ForensicDetectionRow {
  std::int64_t id = 0;
  std::string camera, clipName, occurredAt, objectType, dominantColor;
  double confidence = 0;
  std::string embedding, trajectoryJson, thumbnailUrl;
};

class VaultStore {
 public:
  // Opens (creating) the file, sets the connection's journal and wait, and brings the
  // schema to the latest version.
  static Result<std::shared_ptr<VaultStore>> Open(const std::string& path);
  ~VaultStore();
  VaultStore(const VaultStore&) = delete;
  VaultStore& operator=(const VaultStore&) = delete;

  // False once the file at `path` is no longer the one this store has open (deleted,
  // replaced): rows written here would vanish with the unlinked file.
  bool stillAt(const std::string& path) const;

  Status appendAudit(const AuditRow& row);
  // The newest `limit` rows first.
  Result<std::vector<AuditRow>> auditLog(int limit);

  Result<std::optional<VaultUser>> findUser(std::string_view name);
  // Every user in name order (no password hashes); a failing row read has the kind VaultRowFailed.
  Result<std::vector<VaultUser>> users();
  // Adds or updates a user; an empty hash keeps the stored one.
  Status saveUser(const VaultUser& user);
  // Replaces the hash of `name` only while it is still `from`.
  Status renewPasswordHash(std::string_view name, std::string_view from, std::string_view to);
  Result<bool> hasUsers();
  // The first user, "admin" with role ADMIN, into an empty users table only.
  Status seedAdministrator(std::string_view passwordHash, std::string_view createdAt);
  // The rows `filter` admits, newest occurred_at first, at most its limit; a failing row
  // read has the kind VaultRowFailed.
  Result<std::vector<ForensicDetectionRow>> forensicDetections(const ForensicDetectionFilter& filter);
  // Moves the write-ahead log into the file.
  Status checkpoint();

 private:
  VaultStore(std::unique_ptr<SQLite::Database> db, files::UniqueFd file);
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
  files::UniqueFd file_;  // the file as opened, to tell a deleted or replaced one
};

}  // namespace vorn::backend
