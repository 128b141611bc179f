/*
 * Serves the dashboard's requests about the business portal link. Route rows wrap small handlers
 * that receive the link and the router state, or answer 503 when there is no link. Showing,
 * saving, testing and unpairing finish within the request, while pairing and the roster sync
 * answer early and go on as tasks of the link. The handlers share the link's stored config: they
 * read it as a copy and change it through an update callback, and the background tasks report back
 * through it too.
 */
#include "backend/portal/portal_routes.hpp"

#include <atomic>

#include "backend/core/services.hpp"
#include "backend/portal/portal_address.hpp"
#include "backend/portal/portal_link.hpp"
#include "backend/portal/portal_pairing.hpp"
#include "backend/portal/portal_queue.hpp"
#include "backend/portal/portal_roster.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/encode.hpp"
#include "json/http_body.hpp"
#include "json/object.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view InvalidJson = "Invalid JSON";
constexpr std::string_view NotSaved = "Could not save integration settings.";
constexpr std::string_view Required = "Pendrix URL and API Key are required";
constexpr std::string_view InvalidUrl = "Invalid Pendrix URL.";
constexpr std::string_view NoConnection = "Could not connect to Pendrix Cloud.";
constexpr std::string_view Connected = "Connected to Pendrix Cloud";
constexpr std::string_view NoLink = "The business portal link is unavailable.";
constexpr std::string_view NotThisOrigin = "Open the business portal settings on Vorn OS.";
constexpr std::int64_t SettingsBodyLimit = 64 * 1024;
constexpr auto PortalCallTimeout = std::chrono::seconds(8);
// A sync from the dashboard may enrol many faces; it is still not left running forever.
constexpr auto RouteSyncTimeout = std::chrono::minutes(10);

void answerOk(http::ResponseWriter& w) { pendrixJSON(w, 200, json::Object().always("ok", true).value()); }

void showSettings(http::ResponseWriter& w, pendrixLink& link) {
  PendrixConfig c = link.loadPendrixConfig();
  // Masks the loaded copy; the stored config keeps the real secrets. The form may post these masks
  // back, which saveSettings recognises.
  c.apiKey = MaskPendrixSecret(c.apiKey);
  c.hmacSecret = MaskPendrixSecret(c.hmacSecret);
  pendrixJSON(w, 200, c.toJson().value());
}

// The form sends the masked secrets back unchanged: those keep the stored ones, unless the
// address changed, since a secret goes only to the portal that issued it.
void saveSettings(http::ResponseWriter& w, http::Request& r, pendrixLink& link) {
  if (!json::IsJsonContentType(r.header("Content-Type"))) return pendrixMessage(w, 400, InvalidJson);
  // The limit has to be in place before the body is read, so an oversized post is refused rather
  // than held in memory.
  r.limitBody(SettingsBodyLimit);
  auto body = r.readAll();
  PendrixConfig given;
  if (!body || !json::DecodeFirst(*body, std::size_t(SettingsBodyLimit), given, json::Mode::Lenient))
    return pendrixMessage(w, 400, InvalidJson);
  // Trimmed before it is checked, compared and stored, so the comparison with the stored address
  // below sees both in the same form.
  given.pendrixUrl = TrimPendrixUrl(given.pendrixUrl);
  // An empty address is accepted, which lets the owner clear the portal; the address check applies
  // to a non-empty one.
  if (!given.pendrixUrl.empty() && !CheckPortalBase(link.settings().addresses, given.pendrixUrl))
    return pendrixMessage(w, 400, InvalidUrl);
  // The comparison and the replacement both happen inside the update, against the config as it is
  // then. Apart from kept secrets, the posted config replaces the stored one whole: a field left
  // out of the body is not carried over.
  auto saved = link.updatePendrixConfig([&](PendrixConfig& c) {
    const bool samePortal = TrimPendrixUrl(c.pendrixUrl) == given.pendrixUrl;
    // With a key stored for portal A, a masked key posted with A's address keeps the stored key,
    // while the same mask posted with B's address leaves the key empty.
    if (KeepsStoredSecret(given.apiKey)) given.apiKey = samePortal ? c.apiKey : "";
    if (KeepsStoredSecret(given.hmacSecret)) given.hmacSecret = samePortal ? c.hmacSecret : "";
    c = given;
  });
  if (!saved) return pendrixMessage(w, 500, NotSaved);
  answerOk(w);
}

// Tests the saved settings, not unsaved values in the form. It asks for the same roster path with
// the same key headers as the real sync, so a wrong key shows up here as well as an unreachable
// host.
void testConnection(http::ResponseWriter& w, http::Request& r, pendrixLink& link) {
  const PendrixConfig c = link.loadPendrixConfig();
  if (c.pendrixUrl.empty() || c.apiKey.empty()) return pendrixMessage(w, 400, Required);
  if (!CheckPortalBase(link.settings().addresses, c.pendrixUrl)) return pendrixMessage(w, 400, InvalidUrl);
  http::ClientOptions o = link.settings().client;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(PortalCallTimeout);
  // The body is not read: keep none of it.
  o.maxBodyBytes = 0;
  // Together with the zero limit, this keeps a normal roster body from turning into an overflow
  // error: the status alone decides the result.
  o.overflow = http::Overflow::Truncate;
  http::ClientRequest req;
  req.url = TrimPendrixUrl(c.pendrixUrl) + "/api/v1/korvel/roster";
  req.headers = PendrixKeyHeaders(c);
  auto answer = http::Client(std::move(o)).send(r.context(), req);
  if (!answer) {
    // A request the client rejects as invalid is blamed on the configured address and gives 400;
    // other transport failures give 502.
    if (answer.error().is(http::RequestInvalid)) return pendrixMessage(w, 400, InvalidUrl);
    return pendrixMessage(w, 502, NoConnection);
  }
  if (answer->status >= 200 && answer->status <= 299)
    return pendrixJSON(w, 200, json::Object().always("ok", true).always("message", Connected).value());
  // The portal's own error status is passed on; anything else (a redirect, an informational
  // code) is no answer this page can take, and a status without a body could not carry one.
  const int status = answer->status >= 400 && answer->status <= 599 ? answer->status : 502;
  // A portal status of 401 is answered as 401 and a 302 as 502, but the text names the status the
  // portal sent in both cases.
  pendrixMessage(w, status, "Pendrix returned " + PendrixStatusLine(answer->status));
}

// Creates the pairing, announces it to the portal, starts polling in the background and returns
// the pairing to the page. The answer therefore means that pairing has begun, not that it
// succeeded; pollPendrixPairing takes it from there.
void startPairing(http::ResponseWriter& w, http::Request& r, std::shared_ptr<pendrixLink> link,
                  pendrixFollowUp next) {
  const PendrixConfig c = link->loadPendrixConfig();
  std::string base = TrimPendrixUrl(c.pendrixUrl);
  // A stored address wins over the default, so pairing again after an unpair goes to the same
  // portal. The check below covers whichever was picked.
  if (base.empty()) base = TrimPendrixUrl(link->settings().defaultUrl);
  if (!CheckPortalBase(link->settings().addresses, base)) return pendrixMessage(w, 400, InvalidUrl);
  // One pairing object feeds the announcement, the polling task and the page. They must carry the
  // same device id and token, or the code entered at the portal would not match what is polled
  // for.
  pendrixPairing p = NewPendrixPairing(*link, base);

  http::ClientOptions o = link->settings().client;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(PortalCallTimeout);
  o.maxBodyBytes = 0;
  o.overflow = http::Overflow::Truncate;
  http::ClientRequest init;
  init.method = "POST";
  init.url = base + "/api/v1/korvel/pair/init";
  init.headers.set("Content-Type", "application/json");
  init.body = http::RequestBody::bytes(json::Object()
                                           .always("device_id", p.device_id)
                                           .always("pairing_token", p.pairing_token)
                                           .always("short_code", p.short_code)
                                           .text());
  // The pairing goes on whatever the portal says: the owner may still enter the code there.
  (void)http::Client(std::move(o)).send(r.context(), init);

  // The task takes a plain pointer to the link that runs it, as a shared one would let the link's
  // own task keep the link alive. It must therefore not outlive the link. The strings are copied
  // because this handler returns before polling ends.
  link->startTask([link = link.get(), base, id = p.device_id, token = p.pairing_token,
                   next = std::move(next)](const tasks::Context& ctx) {
    pollPendrixPairing(*link, ctx, base, id, token, next);
  });
  pendrixJSON(w, 200, p.toJson().value());
}

// Clears the local side of the pairing and sends nothing to the portal. The address stays, so
// startPairing can use it again.
void unpair(http::ResponseWriter& w, pendrixLink& link) {
  auto saved = link.updatePendrixConfig([](PendrixConfig& c) {
    c.enabled = false;
    c.tenantId.clear();
    c.tenantName.clear();
    c.apiKey.clear();
    c.hmacSecret.clear();
    c.enabledModules.clear();
  });
  if (!saved) return pendrixMessage(w, 500, saved.error().text());
  answerOk(w);
}

// A sync can take minutes, past the answer's write deadline: it runs in the link's tasks
// and the page reads its outcome from the settings. One at a time.
void startSync(http::ResponseWriter& w, std::shared_ptr<pendrixLink> link, std::shared_ptr<aiStage> ai) {
  const bool started = link->startSync([link = link.get(), ai = std::move(ai)](const tasks::Context& ctx) {
    // The derived context ends at the time limit or when the task's own context ends, whichever
    // comes first, and the limit spans both the roster sync and the queue flush.
    const tasks::Context limited = ctx.withTimeout(RouteSyncTimeout);
    // The condition tests whether the sync succeeded, not how many it enrolled: a run with 0
    // people still flushes the queue, a failed one does not.
    if (syncPendrixRoster(*link, ai.get(), limited)) (void)flushPendrixQueueOnce(*link, limited);
  });
  // 202 is sent either way; `started` tells the page whether this request began a sync.
  pendrixJSON(w, 202, json::Object().always("ok", true).always("started", started).value());
}

std::shared_ptr<pendrixLink> linkOf(RouterState& s) { return s.services.pendrix; }

// Works in two stages: the outer function runs when the routes are built and fetches the link
// once, the inner one runs per request. The handler keeps a share of the link but only a reference
// to the router state, so that state must outlive the handlers.
template <class F>
std::function<http::Handler(RouterState&)> withLink(F body) {
  return [body](RouterState& s) -> http::Handler {
    return [link = linkOf(s), body, &s](http::ResponseWriter& w, http::Request& r) {
      if (!link) return pendrixMessage(w, 503, NoLink);
      body(w, r, link, s);
    };
  };
}

}  // namespace

void pendrixJSON(http::ResponseWriter& w, int status, const json::Value& body) {
  http::WriteJson(w, status, json::EncodeLine(body));
}

void pendrixMessage(http::ResponseWriter& w, int status, std::string_view text) {
  pendrixJSON(w, status, json::Object().always("message", text).value());
}

std::vector<RouteRow> PortalContentRows() {
  // Paired phones and desktops manage the link too; other sites' pages never.
  constexpr RouteAccess changing = SameOrigin(NotThisOrigin, pendrixMessage, PhoneRole | DesktopRole);
  using Link = std::shared_ptr<pendrixLink>;
  // The GET row has no access rule of its own here, while every POST row passes `changing`,
  // including the connection test, which makes the appliance send the stored key out.
  return {
      {RouteScope::Appliance, "GET /api/integrations/pendrix",
       withLink([](http::ResponseWriter& w, http::Request&, const Link& l, RouterState&) { showSettings(w, *l); })},
      {RouteScope::Appliance, "POST /api/integrations/pendrix",
       withLink([](http::ResponseWriter& w, http::Request& r, const Link& l, RouterState&) { saveSettings(w, r, *l); }),
       changing},
      {RouteScope::Appliance, "POST /api/integrations/pendrix/test",
       withLink([](http::ResponseWriter& w, http::Request& r, const Link& l, RouterState&) { testConnection(w, r, *l); }),
       changing},
      {RouteScope::Appliance, "POST /api/integrations/pendrix/pair/start",
       withLink([](http::ResponseWriter& w, http::Request& r, const Link& l, RouterState& s) {
         // The add-ons and the AI stage go along with the polling task, for the work that follows
         // a completed pairing.
         startPairing(w, r, l, pendrixFollowUp{s.services.addons, s.options.ai});
       }),
       changing},
      {RouteScope::Appliance, "POST /api/integrations/pendrix/unpair",
       withLink([](http::ResponseWriter& w, http::Request&, const Link& l, RouterState&) { unpair(w, *l); }), changing},
      {RouteScope::Appliance, "POST /api/integrations/pendrix/sync",
       withLink([](http::ResponseWriter& w, http::Request&, const Link& l, RouterState& s) {
         startSync(w, l, s.options.ai);
       }),
       changing},
  };
}

}  // namespace vorn::backend
