/*
 * Serves the PPE rules over HTTP and keeps them in the link's SQLite store. The handler checks the
 * method, opens the store and passes its database to either the listing or the saving path. A
 * posted rule is size-limited, decoded and checked for a camera, given an id if it has none, and
 * then upserted. The equipment list is stored as JSON text, and a missing list stays distinct from
 * an empty one in both directions.
 */
#include "backend/portal/portal_ppe.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "backend/portal/portal_overview_common.hpp"
#include "crypto/random.hpp"
#include "http/request.hpp"
#include "json/encode.hpp"
#include "json/http_body.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view StoreUnavailable = "Integration store unavailable.";
constexpr std::string_view CameraRequired = "cameraName is required";
constexpr std::string_view NotAllowed = "Method not allowed";

// A missing list is stored as the text "null", which portalNameList later reads back as missing
// because it is not an array. An empty list is stored as "[]" and comes back empty.
std::string equipmentText(const std::optional<std::vector<std::string>>& names) {
  return names ? json::Encode(json::ToValue(*names)) : std::string("null");
}

void listRules(http::ResponseWriter& w, SQLite::Database& db) {
  json::Value rules = json::Value::array();
  for (const PendrixPPERule& rule : listPPERules(db)) rules.push_back(rule.toJson().value());
  pendrixJSON(w, 200, rules);
}

void saveRule(http::ResponseWriter& w, http::Request& r, SQLite::Database& db) {
  // A form of another site cannot send this type without the browser asking first.
  if (!json::IsJsonContentType(r.header("Content-Type"))) return pendrixMessage(w, 415, SendAsJSON);
  // The limit has to be set before the body is read, or it would not bound the read below.
  r.limitBody(static_cast<std::int64_t>(MaxPPERuleBody));
  auto body = r.readAll();
  PendrixPPERule rule;
  // One message covers three failures: a body that can't be read, one that doesn't decode, and a
  // blank camera name.
  if (!body || !readPPERule(*body, rule)) return pendrixMessage(w, 400, CameraRequired);
  // A rule sent without an id becomes a new row; one sent with a known id replaces that row.
  if (rule.id.empty()) rule.id = crypto::RandomText();
  if (Status saved = savePPERule(db, rule); !saved) return pendrixMessage(w, 500, saved.error().text());
  // The reply is built from the rule in memory, not read back, so it carries the id made above.
  pendrixJSON(w, 200, rule.toJson().value());
}

}  // namespace

json::Object PendrixPPERule::toJson() const {
  return json::Object()
      .always("id", id)
      .always("cameraName", cameraName)
      .always("zoneName", zoneName)
      .always("shiftName", shiftName)
      .always("requiredPpe", requiredPpe);
}

void PendrixPPERule::fromJson(json::Fields& f) {
  f.get("id", id).get("cameraName", cameraName).get("zoneName", zoneName).get("shiftName", shiftName).get("requiredPpe", requiredPpe);
}

// Decodes into a local rule first, so `out` is left untouched when this returns false.
bool readPPERule(std::string_view body, PendrixPPERule& out) {
  PendrixPPERule rule;
  if (!json::DecodeFirst(body, MaxPPERuleBody, rule, json::Mode::Lenient).ok()) return false;
  // Trimming serves this check only: " Gate " passes and keeps its spaces.
  if (text::Trim(rule.cameraName).empty()) return false;
  out = std::move(rule);
  return true;
}

std::vector<PendrixPPERule> listPPERules(SQLite::Database& db) {
  // The column order must match the field order of PendrixPPERule, since the reader fills the
  // struct by position. A list that can't be parsed gives a rule without equipment and does not
  // drop the row.
  return portalRows<PendrixPPERule>(
      db, "SELECT id, camera_name, zone_name, shift_name, required_ppe_json FROM pendrix_ppe_rules",
      [](SQLite::Statement& q) {
        return PendrixPPERule{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                              q.getColumn(3).getString(), portalNameList(q.getColumn(4).getString())};
      });
}

// A conflict on the id updates the other four columns in place, so saving the same rule twice
// leaves one row. SQLite errors are turned into a Status here and do not reach the handler as
// exceptions.
Status savePPERule(SQLite::Database& db, const PendrixPPERule& rule) {
  try {
    SQLite::Statement upsert(db,
                             "INSERT INTO pendrix_ppe_rules (id, camera_name, zone_name, shift_name, required_ppe_json) "
                             "VALUES (?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET camera_name = excluded.camera_name, "
                             "zone_name = excluded.zone_name, shift_name = excluded.shift_name, "
                             "required_ppe_json = excluded.required_ppe_json");
    upsert.bind(1, rule.id);
    upsert.bind(2, rule.cameraName);
    upsert.bind(3, rule.zoneName);
    upsert.bind(4, rule.shiftName);
    upsert.bind(5, equipmentText(rule.requiredPpe));
    upsert.exec();
    return {};
  } catch (const SQLite::Exception& e) {
    return Error(e.what());
  }
}

http::Handler pendrixPPERulesHandler(pendrixLink& link) {
  return [&link](http::ResponseWriter& w, http::Request& r) {
    // HEAD takes the listing path. Other methods are refused before the store is opened.
    const bool get = r.method() == "GET" || r.method() == "HEAD";
    if (!get && r.method() != "POST") return pendrixMessage(w, 405, NotAllowed);
    auto store = link.openPendrixDB();
    if (!store) return pendrixMessage(w, 500, StoreUnavailable);
    // The helpers get only the database, so `store` has to stay alive until they return.
    if (get) return listRules(w, (*store)->database());
    saveRule(w, r, (*store)->database());
  };
}

}  // namespace vorn::backend
