/*
 * Answers the portal's overview request and supplies the route rows of the dashboards. A request
 * passes as a local camera admin or by presenting the configured API key; the handler then joins
 * the hardware profile, known faces, masked settings and recent AI events into one JSON object.
 * Settings are loaded once per request and serve both the key check and the masked output. The
 * handler keeps references to the link and the add-on installer, so both must outlive it, while
 * the AI stage is shared and may be null.
 */
#include "backend/portal/portal_overview.hpp"

#include "backend/ai/ai_event_store.hpp"
#include "backend/ai/ai_stage.hpp"
#include "backend/core/local_admin.hpp"
#include "backend/portal/portal_attendance.hpp"
#include "backend/portal/portal_hospitality.hpp"
#include "backend/portal/portal_industrial.hpp"
#include "backend/portal/portal_overview_common.hpp"
#include "backend/portal/portal_ppe.hpp"
#include "backend/users/hardware_profile.hpp"
#include "crypto/hmac.hpp"
#include "crypto/sha256.hpp"
#include "json/object.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view Unauthorized = "Unauthorized portal API request.";
constexpr std::string_view NotThisOrigin = "Open the AI workspace on Vorn OS.";
constexpr std::string_view NotThisPage = "Open the hospitality dashboard on Vorn OS.";
constexpr int AIEventsListed = 100;

// A non-blank X-Pendrix-Key wins even when it is wrong: Authorization is then not tried.
std::string_view presentedKey(const http::Request& r) {
  std::string_view key = text::Trim(r.header("X-Pendrix-Key"));
  if (!key.empty()) return key;
  const std::string_view auth = text::Trim(r.header("Authorization"));
  // The seven characters include the space, so "Bearer abc" gives "abc", while a bare "Bearer" is
  // too short and gives no key.
  if (auth.size() >= 7 && text::EqualFold(auth.substr(0, 7), "bearer ")) return text::Trim(auth.substr(7));
  return {};
}

}  // namespace

bool pendrixPortalAuthorized(const http::Request& r, const PendrixConfig& config) {
  // An empty configured key refuses everyone, so a link without a key can't be matched by a
  // request without one.
  if (!config.enabled || config.apiKey.empty()) return false;
  const std::string_view key = presentedKey(r);
  // Digests first: equal lengths, so not even the key's length shows in the time taken.
  return !key.empty() && crypto::ConstantTimeEqual(crypto::Sha256(key), crypto::Sha256(config.apiKey));
}

// Gives JSON null when there is no stage or no store, but an empty array when the store has no
// events, so a reader can tell the two apart.
json::Value portalRecentAIEvents(aiStage* stage) {
  aiEventStore* store = stage ? stage->store() : nullptr;
  if (!store) return nullptr;
  json::Value events = json::Value::array();
  // The AI store keeps neither a zone nor PPE findings per event: both are empty.
  for (const aiEventRecord& e : store->query("", "", "", AIEventsListed))
    events.push_back(json::Object()
                         .always("id", e.id)
                         .always("camera", e.camera)
                         .always("zoneName", "")
                         .always("label", e.label)
                         .always("plateText", e.plate)
                         .always("faceLabel", e.faceLabel)
                         .always("ppeViolations", "")
                         .always("confidence", e.confidence)
                         .always("occurredAt", e.createdAt)
                         .value());
  return events;
}

http::Handler pendrixPortalOverviewHandler(pendrixLink& link, std::shared_ptr<aiStage> stage, AddonInstaller& addons) {
  return [&link, stage = std::move(stage), &addons](http::ResponseWriter& w, http::Request& r) {
    const PendrixConfig config = link.loadPendrixConfig();
    // Either proof is enough, and nothing below runs without one. The local check comes first, so
    // the dashboard works even while the link is off or has no key.
    if (!localCameraAdmin(r) && !pendrixPortalAuthorized(r, config)) return pendrixMessage(w, 401, Unauthorized);
    HardwareProfile profile;
    probeHardwareProfile(profile, link.sys(), startupCPUCores(), addons);
    std::vector<knownFace> faces;
    if (aiEventStore* store = stage ? stage->store() : nullptr) faces = store->listKnownFaces();
    // The face embeddings are dropped from this local list before it is put into the reply, which
    // leaves the other fields in place.
    for (knownFace& f : faces) f.embedding.clear();
    // The reply reads neither table; they are ensured here as a side effect of an authorized
    // request.
    ensureAttendanceTable(link);
    ensureIndustrialTable(link);
    pendrixJSON(w, 200,
               json::Object()
                   .always("addons", profile.addons)
                   .always("deviceId", computeHardwareDeviceID(link.sys()))
                   .always("enrolledFaces", faces.size())
                   .always("faces", faces)
                   .always("pendrix", portalMaskedSettings(config))
                   .always("recentAIEvents", portalRecentAIEvents(stage.get()))
                   .value());
  };
}

// Each row holds a factory that builds its handler from the router's state. The two POST rows also
// carry a same-origin rule, each with its own refusal text, while the GET rows have none.
std::vector<RouteRow> PortalDashboardRows() {
  constexpr RouteAccess ruleAccess = SameOrigin(NotThisOrigin, pendrixMessage);
  constexpr RouteAccess tableAccess = SameOrigin(NotThisPage, pendrixMessage);
  // One factory serves GET and POST, since the PPE handler chooses by method itself.
  const auto rules = [](RouterState& s) { return pendrixPPERulesHandler(*s.services.pendrix); };
  return {
      {RouteScope::Appliance, "GET /api/integrations/pendrix/portal",
       [](RouterState& s) { return pendrixPortalOverviewHandler(*s.services.pendrix, s.options.ai, *s.services.addons); }},
      {RouteScope::Appliance, "GET /api/integrations/pendrix/ppe-rules", rules},
      {RouteScope::Appliance, "POST /api/integrations/pendrix/ppe-rules", rules, ruleAccess},
      {RouteScope::Appliance, "GET /api/attendance/logs", [](RouterState& s) { return attendanceLogsHandler(*s.services.pendrix); }},
      {RouteScope::Appliance, "GET /api/industrial/logs", [](RouterState& s) { return industrialLogsHandler(*s.services.pendrix); }},
      {RouteScope::Appliance, "GET /api/hospitality/dashboard",
       [](RouterState& s) { return hospitalityDashboardHandler(*s.services.pendrix); }},
      {RouteScope::Appliance, "POST /api/hospitality/tables",
       [](RouterState& s) { return hospitalityTablesHandler(*s.services.pendrix, *s.services.hospitality); }, tableAccess},
  };
}

}  // namespace vorn::backend
