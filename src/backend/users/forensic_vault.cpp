#include "backend/users/forensic_vault.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "backend/users/forensic_vault_db.hpp"
#include "backend/users/passwords.hpp"
#include "files/directories.hpp"
#include "json/encode.hpp"
#include "json/object.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {

const ErrorKind VaultQueryFailed{"vault query failed"};
const ErrorKind VaultRowFailed{"vault row read failed"};

namespace {

const ErrorKind VaultOpenFailed{"vault open failed"};

constexpr const char* Schema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA busy_timeout=5000;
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

// The details as JSON text with sorted keys; nothing when a value has no JSON form.
std::optional<std::string> detailsText(const AuditDetails& details) {
  json::SortedValue doc = json::SortedValue::object();
  for (const auto& item : details) {
    const std::string& key = item.first;
    bool ok = std::visit(
        [&doc, &key](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, double>) {
            if (!std::isfinite(v)) return false;
          }
          doc[key] = v;
          return true;
        },
        item.second);
    if (!ok) return std::nullopt;
  }
  return json::Encode(doc);
}

void seedAdministrator(VaultConnection& c, const ForensicVaultSettings& s) {
  auto count = withVault(c, VaultQueryFailed, [](SQLite::Database& db) {
    return db.execAndGet("SELECT COUNT(*) FROM rbac_users").getInt64();
  });
  if (!count || *count != 0) return;
  const std::string hash = s.adminPasswordSetting.empty() ? std::string() : hashPassword(s.adminPasswordSetting);
  const std::string now = vaultNow(*s.sys);
  (void)withVault(c, VaultQueryFailed, [&](SQLite::Database& db) {
    SQLite::Statement insert(db,
                             "INSERT INTO rbac_users(username, role, password_hash, active, created_at) "
                             "VALUES('admin', 'ADMIN', ?, 1, ?) ON CONFLICT(username) DO NOTHING");
    insert.bind(1, hash);
    insert.bind(2, now);
    insert.exec();
  });
}

}  // namespace

bool validRole(std::string_view role) { return role == RoleGuardView || role == RoleInvestigator || role == RoleAdmin; }

VaultConnection::VaultConnection(const std::string& path) : db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {}

std::string vaultNow(const platform::System& sys) { return timefmt::FormatRFC3339(sys.now()); }

std::string resolveForensicDBPath(const ForensicVaultSettings& s) {
  std::string_view setting = text::Trim(s.dbPathSetting);
  if (!setting.empty()) return std::string(setting);
  std::string_view state = text::Trim(s.stateDirectory);
  std::string dir = state.empty() ? s.sys->path(platform::paths::DefaultStateDir) : std::string(state);
  return (std::filesystem::path(dir) / "forensic_vault.db").string();
}

json::Value AuditLogEntry::toJson() const {
  return json::Object()
      .always("id", id)
      .always("occurredAt", occurredAt)
      .always("actor", actor)
      .always("role", role)
      .always("action", action)
      .always("target", target)
      .always("detailsJson", detailsJson)
      .whenNotEmpty("sha256Hash", sha256Hash)
      .value();
}

ForensicVault::ForensicVault(ForensicVaultSettings settings) : settings_(std::move(settings)) {}
ForensicVault::~ForensicVault() = default;

ForensicVault& ForensicVault::process() {
  // Never destroyed: audit events may still be recorded while the process exits.
  static ForensicVault* vault = new ForensicVault(ForensicVaultSettings{});
  return *vault;
}

void ForensicVault::configure(ForensicVaultSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

const platform::System& ForensicVault::system() {
  std::lock_guard lock(mu_);
  return *settings_.sys;
}

Result<std::shared_ptr<VaultConnection>> ForensicVault::open() {
  std::lock_guard lock(mu_);
  const std::string path = resolveForensicDBPath(settings_);
  if (conn_ && path_ == path) return conn_;
  conn_.reset();
  path_.clear();

  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (Status st = files::MakeDirectory(dir, 0755, true); !st) return wrap("create vault directory", st.error());
  }
  // The vault holds password hashes and evidence: a new file is private to the dashboard's
  // account (SQLite gives its journal files the same mode).
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
  std::shared_ptr<VaultConnection> conn;
  try {
    conn = std::make_shared<VaultConnection>(path);
    conn->db.exec(Schema);
  } catch (const SQLite::Exception& e) {
    return Error("open forensic vault", Error(e.what(), &VaultOpenFailed));
  }
  seedAdministrator(*conn, settings_);
  conn_ = conn;
  path_ = path;
  return conn;
}

Status ForensicVault::record(std::string_view actor, std::string_view role, std::string_view action,
                             std::string_view target, const AuditDetails& details, std::string_view sha256Hash) {
  Status st = [&]() -> Status {
    auto conn = open();
    if (!conn) return conn.error();
    const std::string who = text::Trim(actor).empty() ? std::string("system") : std::string(actor);
    const std::string_view as = validRole(role) ? role : RoleAdmin;
    const std::string detailsJson = detailsText(details).value_or("{}");
    const std::string at = vaultNow(*settings_.sys);
    return withVault(**conn, VaultQueryFailed, [&](SQLite::Database& db) {
      SQLite::Statement insert(db,
                               "INSERT INTO immutable_audit_log(occurred_at, actor, role, action, target, "
                               "details_json, sha256_hash) VALUES(?, ?, ?, ?, ?, ?, ?)");
      insert.bind(1, at);
      insert.bind(2, who);
      insert.bind(3, std::string(as));
      insert.bind(4, std::string(action));
      insert.bind(5, std::string(target));
      insert.bind(6, detailsJson);
      insert.bind(7, std::string(sha256Hash));
      insert.exec();
    });
  }();
  if (!st) log::printf("audit event {} not recorded: {}", action, st.error().text());
  return st;
}

Result<std::vector<AuditLogEntry>> ForensicVault::listAuditLogs(int limit) {
  if (limit < 1 || limit > 500) limit = 100;
  auto conn = open();
  if (!conn) return conn.error();
  return withVault(**conn, VaultQueryFailed, [&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "SELECT id, occurred_at, actor, role, action, target, details_json, sha256_hash "
                        "FROM immutable_audit_log ORDER BY id DESC LIMIT ?");
    q.bind(1, limit);
    std::vector<AuditLogEntry> rows;
    while (q.executeStep()) {
      AuditLogEntry e;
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
  });
}

Status ForensicVault::flush() {
  std::shared_ptr<VaultConnection> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return {};
  return withVault(*conn, VaultQueryFailed, [](SQLite::Database& db) { db.exec("PRAGMA wal_checkpoint(TRUNCATE);"); });
}

Status recordAuditEvent(std::string_view actor, std::string_view role, std::string_view action,
                        std::string_view target, const AuditDetails& details, std::string_view sha256Hash) {
  return ForensicVault::process().record(actor, role, action, target, details, sha256Hash);
}

Status flushForensicDB() { return ForensicVault::process().flush(); }

Result<std::vector<AuditLogEntry>> listAuditLogs(int limit) { return ForensicVault::process().listAuditLogs(limit); }

}  // namespace vorn::backend
