/*
 * Stores audit events and seeds the first administrator through one SQLite store that is opened on
 * first use and then cached. record and listAuditLogs get the store from open, which holds mu_
 * while it works out the path, opens and seeds; the shared pointer it returns keeps the store
 * alive for the caller even if a later open replaces the cached one. flush works only on a store
 * that is already cached.
 */
#include "backend/users/forensic_vault.hpp"

#include <cmath>
#include <filesystem>

#include "backend/users/passwords.hpp"
#include "files/directories.hpp"
#include "json/encode.hpp"
#include "json/object.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {

namespace {

// The details as JSON text with sorted keys; nothing when a value has no JSON form.
std::optional<std::string> detailsText(const AuditDetails& details) {
  json::SortedValue doc = json::SortedValue::object();
  for (const auto& item : details) {
    const std::string& key = item.first;
    bool ok = std::visit(
        [&doc, &key](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Of the four value types only double can lack a JSON form, as NaN or infinity.
          if constexpr (std::is_same_v<T, double>) {
            if (!std::isfinite(v)) return false;
          }
          doc[key] = v;
          return true;
        },
        item.second);
    // One such value drops the whole set: for count 3 and ratio NaN the result is empty, and
    // record then stores "{}" without the count.
    if (!ok) return std::nullopt;
  }
  return json::Encode(doc);
}

void seedAdministrator(VaultStore& store, const ForensicVaultSettings& s) {
  auto any = store.hasUsers();
  // A failed query is treated like a table that has users: nothing is seeded when the answer is
  // unknown.
  if (!any || *any) return;
  // An empty setting is passed on as an empty hash, not as the hash of an empty password.
  const std::string hash = s.adminPasswordSetting.empty() ? std::string() : hashPassword(s.adminPasswordSetting);
  (void)store.seedAdministrator(hash, vaultNow(*s.sys));
}

}  // namespace

bool validRole(std::string_view role) { return role == RoleGuardView || role == RoleInvestigator || role == RoleAdmin; }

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

// The cached store stays until the next open, which keeps it if the new settings lead to the same
// path. A new administrator password matters only when a store without users is opened.
void ForensicVault::configure(ForensicVaultSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

const platform::System& ForensicVault::system() {
  std::lock_guard lock(mu_);
  // The reference is to the System object and not into settings_, so a later configure does not
  // invalidate it.
  return *settings_.sys;
}

Result<std::shared_ptr<VaultStore>> ForensicVault::open() {
  std::lock_guard lock(mu_);
  const std::string path = resolveForensicDBPath(settings_);
  // A vault file deleted or replaced under the running dashboard takes every row written
  // into it along when the process ends: the file now at the path is opened instead.
  if (conn_ && path_ == path && conn_->stillAt(path)) return conn_;
  if (conn_ && path_ == path) log::Printf("forensic vault {} was deleted or replaced; opening it again", path);
  // Cleared before the new open, so a failure below leaves nothing cached and the next call starts
  // afresh. Callers that still hold the old store keep it alive.
  conn_.reset();
  path_.clear();

  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name such as "vault.db" has no parent path, so there is no directory to make.
  if (!dir.empty()) {
    if (Status st = files::MakeDirectory(dir, 0755, true); !st) return Wrap("create vault directory", st.error());
  }
  auto store = VaultStore::Open(path);
  if (!store) return store.error();
  seedAdministrator(**store, settings_);
  conn_ = *store;
  path_ = path;
  return conn_;
}

Status ForensicVault::record(std::string_view actor, std::string_view role, std::string_view action,
                             std::string_view target, const AuditDetails& details, std::string_view sha256Hash) {
  // The lambda gathers the failures of opening and of appending, so both reach the one log line
  // below.
  Status st = [&]() -> Status {
    auto conn = open();
    if (!conn) return conn.error();
    // Trimming serves only the blank test; an actor with spaces around the name is stored with
    // them.
    const std::string who = text::Trim(actor).empty() ? std::string("system") : std::string(actor);
    const std::string_view as = validRole(role) ? role : RoleAdmin;
    const std::string detailsJson = detailsText(details).value_or("{}");
    const std::string at = vaultNow(*settings_.sys);
    return (*conn)->appendAudit(AuditRow{0, at, who, std::string(as), std::string(action), std::string(target),
                                         detailsJson, std::string(sha256Hash)});
  }();
  if (!st) log::Printf("audit event {} not recorded: {}", action, st.error().text());
  return st;
}

Result<std::vector<AuditLogEntry>> ForensicVault::listAuditLogs(int limit) {
  // Out of range means the default and not the nearest bound: 501 reads 100 rows, not 500.
  if (limit < 1 || limit > 500) limit = 100;
  auto conn = open();
  if (!conn) return conn.error();
  auto rows = (*conn)->auditLog(limit);
  if (!rows) return rows.error();
  std::vector<AuditLogEntry> out;
  for (auto& row : *rows)
    out.push_back({row.id, std::move(row.occurredAt), std::move(row.actor), std::move(row.role), std::move(row.action),
                   std::move(row.target), std::move(row.detailsJson), std::move(row.sha256Hash)});
  return out;
}

Status ForensicVault::flush() {
  std::shared_ptr<VaultStore> conn;
  {
    // Only the pointer is copied under the lock, so a slow checkpoint does not hold up open. With
    // nothing opened yet, flush succeeds without creating a vault.
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return {};
  return conn->checkpoint();
}

Status recordAuditEvent(ForensicVault& vault, std::string_view actor, std::string_view role, std::string_view action,
                        std::string_view target, const AuditDetails& details, std::string_view sha256Hash) {
  return vault.record(actor, role, action, target, details, sha256Hash);
}

}  // namespace vorn::backend
