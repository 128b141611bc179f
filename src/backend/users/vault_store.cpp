/*
 * Keeps the vault's SQLite database: the append-only audit log, the users and the forensic
 * detections. Opening applies the connection settings and brings the schema up to date before a
 * store is handed out, so the query methods can count on their tables. They share one connection,
 * hold mu_ while they use it, and turn database exceptions into Errors whose kind tells a failed
 * query from an unreadable row. A separate descriptor on the same file serves only to tell whether
 * the path still leads to the open database.
 */
#include "backend/users/vault_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <cerrno>

namespace vorn::backend {

const ErrorKind VaultQueryFailed{"vault query failed"};
const ErrorKind VaultRowFailed{"vault row read failed"};

namespace {

// Local to this code, unlike the two kinds above, which callers can test for, as the user listing
// does with VaultRowFailed.
const ErrorKind VaultOpenFailed{"vault open failed"};

// Settings of the connection, not of the file: applied at every open, outside the steps.
constexpr const char* ConnectionSettings = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA busy_timeout=5000;
)sql";

// Version 1: the audit log with its append-only triggers, the users and the detections.
// A file made before versions were kept has these tables already; IF NOT EXISTS keeps them.
constexpr const char* Version1 = R"sql(
CREATE TABLE IF NOT EXISTS immutable_audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  occurred_at TEXT NOT NULL,
  actor TEXT NOT NULL,
  role TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  details_json TEXT NOT NULL,
  sha256_hash TEXT NOT NULL DEFAULT ''
);
CREATE TRIGGER IF NOT EXISTS prevent_immutable_audit_log_update
BEFORE UPDATE ON immutable_audit_log
BEGIN
  SELECT RAISE(ABORT, 'immutable_audit_log is append-only: UPDATE forbidden');
END;
CREATE TRIGGER IF NOT EXISTS prevent_immutable_audit_log_delete
BEFORE DELETE ON immutable_audit_log
BEGIN
  SELECT RAISE(ABORT, 'immutable_audit_log is append-only: DELETE forbidden');
END;
CREATE TABLE IF NOT EXISTS rbac_users (
  username TEXT PRIMARY KEY,
  role TEXT NOT NULL CHECK(role IN ('GUARD_VIEW', 'INVESTIGATOR', 'ADMIN')),
  password_hash TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS forensic_detections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  camera TEXT NOT NULL,
  clip_name TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  object_type TEXT NOT NULL,
  dominant_color TEXT NOT NULL,
  confidence REAL NOT NULL,
  embedding BLOB NOT NULL,
  trajectory_json TEXT NOT NULL DEFAULT '[]',
  thumbnail_url TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_forensic_detections_filter
  ON forensic_detections(camera, object_type, dominant_color, occurred_at);
)sql";

// Version 2: the search reads the newest detections of a type, a colour or a time window;
// without these it would read every row of the table to find them.
constexpr const char* Version2 = R"sql(
CREATE INDEX IF NOT EXISTS idx_forensic_detections_time ON forensic_detections(occurred_at);
CREATE INDEX IF NOT EXISTS idx_forensic_detections_type_color
  ON forensic_detections(object_type, dominant_color, occurred_at);
CREATE INDEX IF NOT EXISTS idx_forensic_detections_color ON forensic_detections(dominant_color, occurred_at);
)sql";

// The position gives the version, so a new step goes at the end. Changing an earlier one would not
// reach files that have already passed it.
constexpr sqlschema::Step Steps[] = {{Version1}, {Version2}};

// Inode numbers are unique only within one device, so both must agree.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::span<const sqlschema::Step> VaultSchemaSteps() { return Steps; }

// Runs f() holding the connection; a database exception becomes an Error of `kind`.
#define VORN_VAULT_GUARD(kind, ...)                    \
  std::lock_guard lock(mu_);                           \
  try {                                                \
    __VA_ARGS__                                        \
  } catch (const SQLite::Exception& e) {               \
    return Error(e.what(), &kind);                     \
  }

VaultStore::VaultStore(std::unique_ptr<SQLite::Database> db, files::UniqueFd file)
    : db_(std::move(db)), file_(std::move(file)) {}
VaultStore::~VaultStore() = default;

// Gives either a store with an upgraded schema or an Error; on a failure the connection and the
// descriptor are released by their owners. The mode 0600 counts only when the file is created, so
// an existing file keeps its own. A failed creation is not reported by itself, as the SQLite open
// that follows has the final word.
Result<std::shared_ptr<VaultStore>> VaultStore::Open(const std::string& path) {
  // The vault holds password hashes and evidence: a new file is private to the dashboard's
  // account (SQLite gives its journal files the same mode).
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Runs before the schema steps, so these already wait up to 5000 ms for another connection's
    // lock instead of failing at once.
    db->exec(ConnectionSettings);
  } catch (const SQLite::Exception& e) {
    return Error("open forensic vault", Error(e.what(), &VaultOpenFailed));
  }
  // The file as SQLite found it, held to tell later whether the path still leads to it.
  files::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Error("open forensic vault", SystemError(path, errno));
  if (auto up = sqlschema::Upgrade(*db, Steps); !up) return Error("open forensic vault", up.error());
  return std::shared_ptr<VaultStore>(new VaultStore(std::move(db), std::move(file)));
}

// False when the open file was deleted, when the path cannot be looked up, or when it names
// another file. If the database is renamed and a new one put in its place, the open file still has
// a link, and it is the comparison of device and inode that notices.
bool VaultStore::stillAt(const std::string& path) const {
  struct stat open {}, named {};
  if (::fstat(file_.get(), &open) != 0 || open.st_nlink == 0) return false;
  if (::stat(path.c_str(), &named) != 0) return false;
  return sameFile(open, named);
}

// SQLite assigns the id, so row.id is ignored, and the hash is stored as given, not computed or
// checked here. The triggers abort UPDATE and DELETE, so a row once added can only be followed by
// others.
Status VaultStore::appendAudit(const AuditRow& row) {
  // The macro takes mu_ for the rest of the function and declares `lock`, so it is used once in a
  // body.
  VORN_VAULT_GUARD(VaultQueryFailed, {
    SQLite::Statement insert(*db_,
                             "INSERT INTO immutable_audit_log(occurred_at, actor, role, action, target, "
                             "details_json, sha256_hash) VALUES(?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, row.occurredAt);
    insert.bind(2, row.actor);
    insert.bind(3, row.role);
    insert.bind(4, row.action);
    insert.bind(5, row.target);
    insert.bind(6, row.detailsJson);
    insert.bind(7, row.sha256Hash);
    insert.exec();
    return {};
  })
}

// Orders by id, not by time, so the newest insert comes first even after the clock was set back.
// SQLite takes a negative limit as no limit.
Result<std::vector<AuditRow>> VaultStore::auditLog(int limit) {
  VORN_VAULT_GUARD(VaultQueryFailed, {
    SQLite::Statement q(*db_,
                        "SELECT id, occurred_at, actor, role, action, target, details_json, sha256_hash "
                        "FROM immutable_audit_log ORDER BY id DESC LIMIT ?");
    q.bind(1, limit);
    std::vector<AuditRow> rows;
    while (q.executeStep()) {
      // The numbers follow the SELECT list; a column added in its middle shifts those after it.
      AuditRow e;
      e.id = q.getColumn(0).getInt64();
      e.occurredAt = q.getColumn(1).getString();
      e.actor = q.getColumn(2).getString();
      e.role = q.getColumn(3).getString();
      e.action = q.getColumn(4).getString();
      e.target = q.getColumn(5).getString();
      e.detailsJson = q.getColumn(6).getString();
      e.sha256Hash = q.getColumn(7).getString();
      rows.push_back(std::move(e));
    }
    return rows;
  })
}

// Has three outcomes: an Error when the query fails, an empty optional when there is no such user,
// and the user. SQLite compares the name byte for byte, so "Anna" and "anna" are two users. Only a
// stored 1 counts as active.
Result<std::optional<VaultUser>> VaultStore::findUser(std::string_view name) {
  VORN_VAULT_GUARD(VaultQueryFailed, {
    SQLite::Statement q(*db_, "SELECT role, password_hash, active, created_at FROM rbac_users WHERE username = ?");
    q.bind(1, std::string(name));
    if (!q.executeStep()) return std::optional<VaultUser>();
    return std::optional<VaultUser>(VaultUser{std::string(name), q.getColumn(0).getString(), q.getColumn(1).getString(),
                                              q.getColumn(2).getInt64() == 1, q.getColumn(3).getString()});
  })
}

// Does without the guard because its two phases report different kinds: preparing gives
// VaultQueryFailed, stepping gives VaultRowFailed. The password hash is not selected and stays
// empty in the result, so these users must not be used to check a password.
Result<std::vector<VaultUser>> VaultStore::users() {
  std::lock_guard lock(mu_);
  // Optional so that the statement can be built in the first try block and still live in the
  // second.
  std::optional<SQLite::Statement> q;
  try {
    q.emplace(*db_, "SELECT username, role, active, created_at FROM rbac_users ORDER BY username ASC");
  } catch (const SQLite::Exception& e) {
    return Error(e.what(), &VaultQueryFailed);
  }
  std::vector<VaultUser> out;
  try {
    while (q->executeStep())
      out.push_back({q->getColumn(0).getString(), q->getColumn(1).getString(), "", q->getColumn(2).getInt64() == 1,
                     q->getColumn(3).getString()});
  } catch (const SQLite::Exception& e) {
    return Error(e.what(), &VaultRowFailed);
  }
  return out;
}

// Inserts a user or updates the one with that name. For a row with hash H, saving with an empty
// hash changes role and active and keeps H; saving with N stores N. created_at is missing from the
// update list, so the first date stays.
Status VaultStore::saveUser(const VaultUser& user) {
  VORN_VAULT_GUARD(VaultQueryFailed, {
    SQLite::Statement q(*db_,
                        "INSERT INTO rbac_users(username, role, password_hash, active, created_at) VALUES(?, ?, ?, ?, ?) "
                        "ON CONFLICT(username) DO UPDATE SET role = excluded.role, active = excluded.active, "
                        "password_hash = CASE WHEN excluded.password_hash != '' THEN excluded.password_hash "
                        "ELSE rbac_users.password_hash END");
    q.bind(1, user.username);
    q.bind(2, user.role);
    q.bind(3, user.passwordHash);
    q.bind(4, user.active ? 1 : 0);
    q.bind(5, user.createdAt);
    q.exec();
    return {};
  })
}

// The old hash is part of the condition: if the password changed since `from` was read, no row
// matches and the newer hash survives. That case returns success too, as the number of changed
// rows is not looked at.
Status VaultStore::renewPasswordHash(std::string_view name, std::string_view from, std::string_view to) {
  VORN_VAULT_GUARD(VaultQueryFailed, {
    SQLite::Statement q(*db_, "UPDATE rbac_users SET password_hash = ? WHERE username = ? AND password_hash = ?");
    q.bind(1, std::string(to));
    q.bind(2, std::string(name));
    q.bind(3, std::string(from));
    q.exec();
    return {};
  })
}

// Disabled users count as well.
Result<bool> VaultStore::hasUsers() {
  VORN_VAULT_GUARD(VaultQueryFailed, { return db_->execAndGet("SELECT COUNT(*) FROM rbac_users").getInt64() != 0; })
}

// Does nothing, and succeeds, once there is a user of whatever name. Counting and inserting happen
// under one hold of mu_, which keeps other callers of this store out; ON CONFLICT covers another
// process that adds "admin" in between.
Status VaultStore::seedAdministrator(std::string_view passwordHash, std::string_view createdAt) {
  VORN_VAULT_GUARD(VaultQueryFailed, {
    if (db_->execAndGet("SELECT COUNT(*) FROM rbac_users").getInt64() != 0) return {};
    SQLite::Statement insert(*db_,
                             "INSERT INTO rbac_users(username, role, password_hash, active, created_at) "
                             "VALUES('admin', 'ADMIN', ?, 1, ?) ON CONFLICT(username) DO NOTHING");
    insert.bind(1, std::string(passwordHash));
    insert.bind(2, std::string(createdAt));
    insert.exec();
    return {};
  })
}

Result<std::vector<ForensicDetectionRow>> VaultStore::forensicDetections(const ForensicDetectionFilter& filter) {
  // The statements' text is fixed pieces only; every value the caller gives is bound. The
  // newest matching ids come first, from the indexes alone; then each row is read whole,
  // so sorting never carries the embeddings.
  std::string sql = "SELECT id FROM forensic_detections WHERE 1 = 1";
  // Points into `filter`, which outlives the call, so no text is copied.
  std::vector<const std::string*> values;
  // Both time bounds are inclusive. The column is TEXT and compares character by character, so the
  // bounds must be written in the same format as the rows.
  const std::pair<const std::string*, const char*> conditions[] = {
      {&filter.camera, " AND camera = ?"},
      {&filter.from, " AND occurred_at >= ?"},
      {&filter.to, " AND occurred_at <= ?"},
      {&filter.objectType, " AND object_type = ?"},
      {&filter.dominantColor, " AND dominant_color = ?"},
  };
  // An empty field sets no condition. Text and values grow together, so the order of the question
  // marks is the order of binding: with only camera and objectType given, camera is bound at 1,
  // the type at 2 and the limit at 3.
  for (const auto& [value, condition] : conditions) {
    if (value->empty()) continue;
    sql += condition;
    values.push_back(value);
  }
  sql += " ORDER BY occurred_at DESC LIMIT ?";
  // Held over both statements, so no other caller of this store can write between them.
  std::lock_guard lock(mu_);
  std::vector<std::int64_t> ids;
  try {
    SQLite::Statement q(*db_, sql);
    int at = 1;
    for (const std::string* v : values) q.bind(at++, *v);
    q.bind(at, filter.limit);
    while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
  } catch (const SQLite::Exception& e) {
    return Error(e.what(), &VaultQueryFailed);
  }
  std::vector<ForensicDetectionRow> rows;
  rows.reserve(ids.size());
  try {
    SQLite::Statement q(*db_,
                        "SELECT id, camera, clip_name, occurred_at, object_type, dominant_color, confidence, embedding, "
                        "trajectory_json, thumbnail_url FROM forensic_detections WHERE id = ?");
    // Walks the ids in the order found, which keeps the newest first. The result can be shorter
    // than the limit when a row has vanished.
    for (std::int64_t id : ids) {
      // One prepared statement serves all ids; SQLite refuses a new bind until the previous run is
      // reset.
      q.reset();
      q.bind(1, id);
      // Gone since the first statement (the same connection, so only by another process).
      if (!q.executeStep()) continue;
      ForensicDetectionRow row;
      row.id = q.getColumn(0).getInt64();
      row.camera = q.getColumn(1).getString();
      row.clipName = q.getColumn(2).getString();
      row.occurredAt = q.getColumn(3).getString();
      row.objectType = q.getColumn(4).getString();
      row.dominantColor = q.getColumn(5).getString();
      // The type is tested first because SQLite would convert text silently, reading "high" as
      // 0.0. One such row ends the whole call, and the rows read before it are dropped.
      const SQLite::Column confidence = q.getColumn(6);
      // Rows come from outside: a confidence that is no number is a row that cannot be read.
      if (!confidence.isInteger() && !confidence.isFloat()) return Error("confidence is not a number", &VaultRowFailed);
      row.confidence = confidence.getDouble();
      const SQLite::Column blob = q.getColumn(7);
      // The bytes are copied because SQLite's pointer ends with the next reset. An empty blob has
      // no pointer to read from, so the embedding stays empty.
      if (blob.getBytes() > 0) row.embedding.assign(static_cast<const char*>(blob.getBlob()), std::size_t(blob.getBytes()));
      row.trajectoryJson = q.getColumn(8).getString();
      row.thumbnailUrl = q.getColumn(9).getString();
      rows.push_back(std::move(row));
    }
  } catch (const SQLite::Exception& e) {
    return Error(e.what(), &VaultRowFailed);
  }
  return rows;
}

Status VaultStore::checkpoint() {
  VORN_VAULT_GUARD(VaultQueryFailed, {
    db_->exec("PRAGMA wal_checkpoint(TRUNCATE);");
    return {};
  })
}

}  // namespace vorn::backend
