/*
 * Shared helpers that decide whether a module is on, read stored name lists, create tables and
 * mask the settings' secrets for output.
 */
#include "backend/portal/portal_overview_common.hpp"

#include "json/fields.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {

// The module list matters only while the link is off; an enabled link turns every module on.
bool portalModuleEnabled(const PendrixConfig& config, std::string_view module) {
  if (config.enabled) return true;
  for (const std::string& m : config.enabledModules)
    if (text::EqualFold(m, module)) return true;
  return false;
}

// The text "[]" gives an empty list, which is distinct from no list at all.
std::optional<std::vector<std::string>> portalNameList(std::string_view jsonText) {
  auto v = json::Parse(jsonText);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> names;
  if (!json::Decode(*v, names, json::Mode::Lenient).ok()) return std::nullopt;
  return names;
}

void portalEnsureTables(SQLite::Database& db, const char* sql) {
  try {
    db.exec(sql);
  } catch (const SQLite::Exception&) {
  }
}

// Takes the settings by value, so masking changes only this copy.
json::Value portalMaskedSettings(PendrixConfig config) {
  config.apiKey = MaskPendrixSecret(config.apiKey);
  config.hmacSecret = MaskPendrixSecret(config.hmacSecret);
  return config.toJson().value();
}

}  // namespace vorn::backend
