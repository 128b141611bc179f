#pragma once
// The vault's open connection, for the backend files that run statements on it. Only those
// .cpp files include this (it brings the SQLite headers).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <mutex>
#include <string>
#include <utility>

#include "backend/users/forensic_vault.hpp"

namespace vorn::backend {

struct VaultConnection {
  explicit VaultConnection(const std::string& path);
  SQLite::Database db;
  std::mutex mu;  // one statement at a time on the one connection
};

// Runs f(db) holding the connection; a database exception becomes an Error of `kind`.
template <class F>
auto withVault(VaultConnection& c, const ErrorKind& kind, F&& f) -> Result<decltype(f(c.db))> {
  std::lock_guard lock(c.mu);
  try {
    if constexpr (std::is_void_v<decltype(f(c.db))>) {
      f(c.db);
      return {};
    } else {
      return f(c.db);
    }
  } catch (const SQLite::Exception& e) {
    return Error(e.what(), &kind);
  }
}

// The current time as the vault stores it: UTC, RFC 3339, whole seconds.
std::string vaultNow(const platform::System& sys);

}  // namespace vorn::backend
