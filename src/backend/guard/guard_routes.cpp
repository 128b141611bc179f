/*
 * Serves the Guard rules and motion masks over HTTP. Each handler gets the monitor from its source
 * on every request, answers 503 when there is none, checks any body it takes, then works on the
 * monitor's state while holding its mutex. Rule changes are made in memory, saved, and taken back
 * if the save fails; an added mask stays in memory instead. The row functions near the end bind
 * the handlers to paths and access rules for the dashboard and paired devices, and
 * guardManageRoutes binds the rules handler to the phone's paths.
 */
#include "backend/guard/guard_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "backend/cameras/camera_inventory.hpp"
#include "backend/guard/guard_event_routes.hpp"
#include "crypto/random.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/encode.hpp"
#include "json/http_body.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

constexpr std::size_t MaxRuleBody = 4096;
// A mask grows with its polygon, and this is the only upper bound set here on its points.
constexpr std::size_t MaxMaskBody = 32 * 1024;

constexpr std::string_view RulesUnavailable = "Guard is unavailable on this appliance.";
constexpr std::string_view NotThisOrigin = "Open Guard on Vorn OS.";
constexpr std::string_view InvalidRule = "Select a camera, area, schedule and valid sensitivity settings.";
constexpr std::string_view TooManyRules = "A maximum of 16 Guard areas is supported.";
constexpr std::string_view UnknownCamera = "Select a configured camera.";
constexpr std::string_view RuleNotSaved = "Guard could not be saved.";
constexpr std::string_view MasksUnavailable = "Guard is unavailable.";
constexpr std::string_view InvalidMask = "Invalid motion mask payload.";
constexpr std::string_view MaskTooSmall = "Provide a camera and at least 3 polygon points.";
constexpr std::string_view MaskNotSaved = "Could not save motion mask.";
constexpr std::string_view MaskNotFound = "Motion mask not found.";

void message(http::ResponseWriter& w, int status, std::string_view text) {
  guardJSON(w, status, json::Object().always("message", text).value());
}

// "CET UTC+01:00": the local zone's abbreviation and its offset at `now`.
std::string timezoneText(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  const long offset = local.tm_gmtoff;
  // The sign is handled apart, so -1800 seconds becomes 30 minutes and prints as -00:30. The
  // remainder keeps the hours to two digits, which buf has room for.
  const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (100 * 60));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return std::string(local.tm_zone ? local.tm_zone : "") + " UTC" + buf;
}

// An empty path counts as no directory; stat follows links, so a link to a directory passes.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The request's body when it fits `limit`; nothing otherwise.
std::optional<std::string> readBody(http::Request& r, std::size_t limit) {
  r.limitBody(static_cast<std::int64_t>(limit));
  auto body = r.readAll();
  if (!body) return std::nullopt;
  return std::move(*body);
}

// The iterator holds only while the caller keeps the monitor's mutex and leaves the list alone;
// end() means there is no such id.
std::vector<guardRule>::iterator findRule(guardStore& s, std::string_view id) {
  return std::find_if(s.rules.begin(), s.rules.end(), [&](const guardRule& g) { return g.id == id; });
}

void listRules(http::ResponseWriter& w, const platform::System& sys, guardMonitor& m) {
  // One reading of the clock serves both `now` and `timezone`, so the two agree on the offset even
  // around a clock change.
  const auto now = sys.now();
  json::Value answer;
  {
    // Built under the lock, written after it, so a slow reader never holds up the monitor.
    std::lock_guard lock(m.mu);
    answer = json::Object()
                 .always("cloud", m.cloudStatus)
                 .always("now", timefmt::FormatRFC3339Nano(now, timefmt::LocalOffset(now)))
                 .always("rules", m.state.rules)
                 .always("runtime", m.runtime)
                 .always("timezone", timezoneText(now))
                 .value();
  }
  guardJSON(w, 200, answer);
}

void deleteRule(http::ResponseWriter& w, guardMonitor& m, const std::string& id) {
  std::lock_guard lock(m.mu);
  auto it = findRule(m.state, id);
  if (it == m.state.rules.end()) return http::NotFound(w);
  const std::vector<guardRule> before = m.state.rules;
  // Taken out as a map node, so it can be put back below just as it was; the node is empty when
  // the rule has no reference.
  auto reference = m.state.references.extract(id);
  m.state.rules.erase(it);
  // The lock is held through the save, so no other holder of `mu` sees the list without the rule
  // before the outcome is known.
  if (!m.persist()) {
    m.state.rules = before;
    if (!reference.empty()) m.state.references.insert(std::move(reference));
    return message(w, 503, RuleNotSaved);
  }
  // The runtime entry is not part of the rollback, so it is dropped only once the save has
  // succeeded.
  m.runtime.erase(id);
  guardJSON(w, 200, json::Object().always("ok", true).value());
}

void saveRule(http::ResponseWriter& w, http::Request& r, const platform::System& sys, guardMonitor& m,
              const std::string& pathID) {
  // guardRulesHandler passes on each method other than GET, HEAD and DELETE; whatever is not POST
  // is taken as a replacement of the rule at pathID.
  const bool adding = r.method() == "POST";
  // Filled inside the condition below, where the order counts: the content type is tested before
  // the body is read, and the body is read before it is dereferenced.
  std::optional<std::string> body;
  guardRule rule;
  // The body is read before the lock, so a slow sender never holds up the sampling loop.
  if (!json::IsJsonContentType(r.header("Content-Type")) || !(body = readBody(r, MaxRuleBody)) ||
      !json::DecodeFirst(*body, MaxRuleBody, rule, json::Mode::Strict) || !rule.valid())
    return message(w, 400, InvalidRule);
  std::lock_guard lock(m.mu);
  auto existing = findRule(m.state, pathID);
  if (!adding && existing == m.state.rules.end()) return http::NotFound(w);
  // Counted under the lock, so two POSTs arriving together cannot both take the last place.
  if (adding && m.state.rules.size() >= MaxGuardRules) return message(w, 409, TooManyRules);
  if (!isDirectory(cameraRuntime(sys, rule.camera))) return message(w, 409, UnknownCamera);

  // An id sent in the body is overwritten: a new rule gets a random one and a replaced rule keeps
  // the one in the path.
  rule.id = adding ? crypto::RandomText() : pathID;
  // valid() has already checked the untrimmed name, so the trimmed one is neither empty nor over
  // the limit.
  rule.name = guardTrimName(rule.name);
  const std::vector<guardRule> before = m.state.rules;
  if (adding) {
    m.state.rules.push_back(rule);
  } else {
    *existing = rule;
  }
  // A changed area or schedule learns a fresh reference at its next sample.
  auto reference = m.state.references.extract(rule.id);
  // On failure the copied list undoes an addition and a replacement alike. The extracted reference
  // goes back too, so a replaced rule keeps what it had learned.
  if (!m.persist()) {
    m.state.rules = before;
    if (!reference.empty()) m.state.references.insert(std::move(reference));
    return message(w, 503, RuleNotSaved);
  }
  m.runtime.erase(rule.id);
  guardJSON(w, 200, rule.toJson().value());
}

}  // namespace

// The pointer is copied when the source is made, not looked up in `s` again for each request.
GuardSource ServicesGuard(RouterState& s) {
  return [monitor = s.services.guard] { return monitor; };
}

void guardMessage(http::ResponseWriter& w, int status, std::string_view text) { message(w, status, text); }

void guardJSON(http::ResponseWriter& w, int status, const json::Value& value) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  (void)w.write(json::EncodeLine(value));
}

http::Handler guardRulesHandler(const platform::System& sys, GuardSource source) {
  // `sys` is captured by reference and must outlive the handler.
  return [&sys, source = std::move(source)](http::ResponseWriter& w, http::Request& r) {
    // This shared pointer keeps the monitor alive until the request is answered.
    std::shared_ptr<guardMonitor> m = source();
    if (!m) return message(w, 503, RulesUnavailable);
    if (r.method() == "GET" || r.method() == "HEAD") return listRules(w, sys, *m);
    const std::string id(r.pathValue("id"));
    if (r.method() == "DELETE") return deleteRule(w, *m, id);
    saveRule(w, r, sys, *m, id);
  };
}

http::Handler guardMasksHandler(GuardSource source) {
  return [source = std::move(source)](http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<guardMonitor> m = source();
    if (!m) return message(w, 503, MasksUnavailable);
    if (r.method() == "GET" || r.method() == "HEAD") {
      json::Value answer;
      {
        std::lock_guard lock(m->mu);
        answer = json::Object().always("masks", m->state.masks).value();
      }
      return guardJSON(w, 200, answer);
    }
    std::optional<std::string> body;
    guardMask mask;
    if (!json::IsJsonContentType(r.header("Content-Type")) || !(body = readBody(r, MaxMaskBody)) ||
        !json::DecodeFirst(*body, MaxMaskBody, mask, json::Mode::Lenient))
      return message(w, 400, InvalidMask);
    // Fewer than 3 points enclose nothing: pointInPolygon would return false everywhere and the
    // mask would have no effect.
    if (!recordingCamera().matches(mask.camera) || mask.points.size() < 3) return message(w, 400, MaskTooSmall);
    if (mask.id.empty()) mask.id = crypto::RandomText();
    if (text::Trim(mask.name).empty()) mask.name = "Motion Mask";
    std::lock_guard lock(m->mu);
    // The mask stays in memory when the save fails: it is used, listed and written next time.
    m->state.masks.push_back(mask);
    if (!m->persist()) return message(w, 503, MaskNotSaved);
    guardJSON(w, 201, mask.toJson().value());
  };
}

http::Handler guardMaskDeleteHandler(GuardSource source) {
  return [source = std::move(source)](http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<guardMonitor> m = source();
    if (!m) return message(w, 503, MasksUnavailable);
    const std::string_view id = r.pathValue("id");
    std::lock_guard lock(m->mu);
    auto& masks = m->state.masks;
    auto it = std::find_if(masks.begin(), masks.end(), [&](const guardMask& g) { return g.id == id; });
    if (it == masks.end()) return message(w, 404, MaskNotFound);
    masks.erase(it);
    (void)m->persist();
    guardJSON(w, 200, json::Object().always("deleted", true).value());
  };
}

std::vector<RouteRow> GuardRows() {
  // One handler serves all three rows and picks the action from the request's method.
  const auto rules = [](RouterState& s) { return guardRulesHandler(s.sys, ServicesGuard(s)); };
  constexpr RouteAccess access = SameOrigin(NotThisOrigin, message);
  std::vector<RouteRow> rows = {
      {RouteScope::Appliance, "POST /api/guard/rules", rules, access},
      {RouteScope::Appliance, "PUT /api/guard/rules/{id}", rules, access},
      {RouteScope::Appliance, "DELETE /api/guard/rules/{id}", rules, access},
  };
  for (RouteRow& row : GuardExportRows()) rows.push_back(std::move(row));
  return rows;
}

std::vector<RouteRow> GuardContentRows() {
  const auto masks = [](RouterState& s) { return guardMasksHandler(ServicesGuard(s)); };
  // Given only to the two rows that change masks; the GET rows leave the access field at its
  // default.
  constexpr RouteAccess maskAccess = SameOrigin(NotThisOrigin, message, PhoneRole | DesktopRole);
  std::vector<RouteRow> rows = {
      {RouteScope::Appliance, "GET /api/guard/rules",
       [](RouterState& s) { return guardRulesHandler(s.sys, ServicesGuard(s)); }},
      {RouteScope::Appliance, "GET /api/guard/masks", masks},
      // A fully masked area never alerts: a mask is laid only by the dashboard's own page or
      // a paired phone or desktop.
      {RouteScope::Appliance, "POST /api/guard/masks", masks, maskAccess},
      {RouteScope::Appliance, "DELETE /api/guard/masks/{id}",
       [](RouterState& s) { return guardMaskDeleteHandler(ServicesGuard(s)); }, maskAccess},
  };
  for (RouteRow& row : GuardEventRows()) rows.push_back(std::move(row));
  return rows;
}

void guardManageRoutes(http::Router& router, const platform::System& sys, std::shared_ptr<guardMonitor> monitor) {
  // The four routes share one handler whose source hands out the given monitor each time; if that
  // is null, they all answer 503.
  http::Handler rules = guardRulesHandler(sys, [monitor = std::move(monitor)] { return monitor; });
  router.handle("GET /guard/rules", rules);
  router.handle("POST /guard/rules", rules);
  router.handle("PUT /guard/rules/{id}", rules);
  router.handle("DELETE /guard/rules/{id}", rules);
}

}  // namespace vorn::backend
