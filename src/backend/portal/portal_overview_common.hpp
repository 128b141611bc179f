#pragma once
// What the portal's overview, PPE rules and vertical dashboards share: the module switch,
// stored name lists, the masked settings and reading rows of the link's store.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "backend/portal/portal_link.hpp"
#include "backend/portal/portal_queue.hpp"
#include "backend/portal/portal_routes.hpp"
#include "backend/portal/portal_store.hpp"
#include "json/value.hpp"

namespace vorn::backend {

inline constexpr std::string_view SendAsJSON = "Send the request as JSON.";

// A dashboard is on when the link is, or when its module was granted (in any case).
bool portalModuleEnabled(const PendrixConfig& config, std::string_view module);

// A stored JSON list of names; nothing when the text is not one.
std::optional<std::vector<std::string>> portalNameList(std::string_view jsonText);

// The settings as the settings route shows them: both secrets masked.
json::Value portalMaskedSettings(PendrixConfig config);

// Runs the CREATE TABLE IF NOT EXISTS statements of a dashboard's tables; errors are ignored (the
// reads that follow then find nothing).
void portalEnsureTables(SQLite::Database& db, const char* sql);

// The rows of `sql` (its parameters bound by `bind`) made by `read`: a failed query gives none,
// a row that can't be read is skipped.
template <class T, class Bind, class Read>
std::vector<T> portalRows(SQLite::Database& db, const char* sql, Bind bind, Read read) {
  std::vector<T> out;
  try {
    SQLite::Statement q(db, sql);
    bind(q);
    while (q.executeStep()) {
      try {
        out.push_back(read(q));
      } catch (const SQLite::Exception&) {
      }
    }
  } catch (const SQLite::Exception&) {
  }
  return out;
}
template <class T, class Read>
std::vector<T> portalRows(SQLite::Database& db, const char* sql, Read read) {
  return portalRows<T>(db, sql, [](SQLite::Statement&) {}, read);
}

}  // namespace vorn::backend
