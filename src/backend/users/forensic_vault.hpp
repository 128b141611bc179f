#pragma once
// The forensic vault, forensic_vault.db: the audit log, the dashboard's users and the table
// of forensic detections, on one SQLite connection per process that every statement shares.
// The dashboard's services own the process's vault, built from the entry point's settings;
// tests make their own.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/users/audit_log.hpp"
#include "backend/users/vault_store.hpp"
#include "errors/error.hpp"
#include "json/value.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

// What start-up hands the vault (environment values as given).
struct ForensicVaultSettings {
  const platform::System* sys = &platform::System::production();
  std::string dbPathSetting;       // VORN_FORENSIC_DB_PATH
  std::string stateDirectory;      // STATE_DIRECTORY
  std::string adminPasswordSetting;  // VORN_RBAC_ADMIN_PASSWORD: the seeded "admin"'s first password
};

// The trimmed path setting when not empty, else forensic_vault.db in the trimmed state
// directory or, when that is empty, in /var/lib/korvel-vorn.
std::string resolveForensicDBPath(const ForensicVaultSettings& s);

// One audit row as the API shows it.
struct AuditLogEntry {
  std::int64_t id = 0;
  std::string occurredAt;
  std::string actor;
  std::string role;
  std::string action;
  std::string target;
  std::string detailsJson;
  std::string sha256Hash;
  json::Value toJson() const;
};


class ForensicVault {
 public:
  explicit ForensicVault(ForensicVaultSettings settings);
  ~ForensicVault();
  ForensicVault(const ForensicVault&) = delete;
  ForensicVault& operator=(const ForensicVault&) = delete;

  // Replaces the settings; the next open works the path out again.
  void configure(ForensicVaultSettings settings);
  // The seam the vault takes its clock from.
  const platform::System& system();

  // openForensicDB: the store, opened (directory made, schema brought up to date, "admin"
  // seeded into an empty users table) once per path, and again when the file at the path
  // is no longer the one open.
  Result<std::shared_ptr<VaultStore>> open();

  Status record(std::string_view actor, std::string_view role, std::string_view action, std::string_view target,
                const AuditDetails& details, std::string_view sha256Hash);
  // The newest rows first; a limit outside 1..500 reads 100.
  Result<std::vector<AuditLogEntry>> listAuditLogs(int limit);
  Status flush();

 private:
  std::mutex mu_;  // forensicDBMu: opening and the cached handle
  ForensicVaultSettings settings_;
  std::shared_ptr<VaultStore> conn_;
  std::string path_;
};

// The current time as the vault stores it: UTC, RFC 3339, whole seconds.
std::string vaultNow(const platform::System& sys);

}  // namespace vorn::backend
