/*
 * Puts a shared updater behind three HTTP routes: its status, one update cycle on demand, and its
 * event stream. The handlers keep their own pointer to the updater and test it on each request, so
 * a null one still gives working routes that answer 503. OTARows builds the handlers from the
 * router's state and binds them to their paths.
 */
#include "backend/ota/ota_routes.hpp"

#include "backend/ota/ota_updater.hpp"
#include "backend/users/audit_log.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/sse.hpp"
#include "http/writers.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view NoUpdater = "Over-the-air updates are unavailable.";
constexpr auto EventWriteTimeout = std::chrono::seconds(15);

}  // namespace

http::Handler otaStatusHandler(std::shared_ptr<OTAUpdater> updater) {
  return [updater = std::move(updater)](http::ResponseWriter& w, http::Request&) {
    if (!updater) return http::WriteError(w, 503, NoUpdater);
    http::WriteJson(w, 200, std::string_view(updater->status().toJson().text()));
  };
}

http::Handler otaCheckNowHandler(std::shared_ptr<OTAUpdater> updater, Accounts accounts) {
  return [updater = std::move(updater), accounts = std::move(accounts)](http::ResponseWriter& w, http::Request& r) {
    // The role gate comes before the null test, so a refused caller cannot tell from this route
    // whether an updater exists.
    auto role = requireRole(accounts, w, r, {RoleAdmin});
    if (!role.allowed) return;
    if (!updater) return http::WriteError(w, 503, NoUpdater);
    // Recorded before the cycle starts, so the attempt is kept even when the cycle fails. A failed
    // write of the record does not stop the check.
    if (accounts.vault)
      (void)recordAuditEvent(*accounts.vault, role.caller.username, role.caller.role, "ota_manual_check", "system",
                             {{"source", std::string("settings")}});
    // The handler waits for the whole cycle. A reboot that follows runs in the updater's own task
    // group, so the answer does not wait for it.
    auto cycle = updater->checkAndApplyOTA(r.context(), "manual-admin-button", true);
    // A cycle already running elsewhere returns an empty outcome, so that case answers 200 with
    // updating true in the body.
    http::WriteJson(w, cycle.outcome ? 200 : 502, std::string_view(cycle.status.toJson().text()));
  };
}

http::Handler otaEventsHandler(std::shared_ptr<OTAUpdater> updater) {
  return [updater = std::move(updater)](http::ResponseWriter& w, http::Request& r) {
    if (!updater) return http::WriteError(w, 503, NoUpdater);
    w.header().set("Connection", "keep-alive");
    http::EventStream events(w, "no-cache");
    events.setWriteTimeout(EventWriteTimeout);
    // Subscribed before the first bytes go out, so an event broadcast in between waits in the
    // queue. Both ends of the loop, a finished context and a failed send, lead to the unsubscribe
    // below; without it the updater would keep filling a queue nobody reads.
    auto queue = updater->subscribe();
    if (events.comment("ota-connected")) {
      while (auto message = queue->next(r.context()))
        if (!events.send(*message)) break;
    }
    updater->unsubscribe(queue);
  };
}

std::vector<RouteRow> OTARows() {
  return {
      {RouteScope::Appliance, "GET /api/ota/status", [](RouterState& s) { return otaStatusHandler(s.services.ota); }},
      {RouteScope::Appliance, "POST /api/ota/check",
       [](RouterState& s) { return otaCheckNowHandler(s.services.ota, Accounts(s.services)); },
       // It can install and reboot: the dashboard's own page, or a paired desktop or phone
       // whose device the role gate then names.
       SameOrigin("Check for updates on the local appliance.", nullptr, PhoneRole | DesktopRole)},
      {RouteScope::Appliance, "GET /api/ota/events", [](RouterState& s) { return otaEventsHandler(s.services.ota); }},
  };
}

}  // namespace vorn::backend
