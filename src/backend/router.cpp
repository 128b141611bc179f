/*
 * Builds the dashboard's HTTP handler from tables of route rows. BuildDashboardRouter picks the
 * rows that fit the mode, and HandleRoute wraps each handler in its access check and records the
 * declared rule. A request then passes the loopback Host test and gets its security headers in
 * LocalOnly, is matched by the router, and meets the route's own check before its handler runs.
 * The handlers share one RouterState, which lives beside the router in BuiltRouter and is kept
 * alive by the handler given out.
 */
#include "backend/router.hpp"

#include "backend/dashboard_boot.hpp"
#include "backend/dashboard_routes.hpp"
#include "backend/local_admin.hpp"
#include "backend/pairing_routes.hpp"
#include "files/read_file.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "ip/address.hpp"
#include "ip/host_port.hpp"
#include "pairing/routes.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

// Differs from the default in allowing WebSocket connections to loopback on any port, inline
// styles, and framing by a page of the same origin. LocalOnly sends it for /terminal.html alone.
constexpr std::string_view TerminalPolicy =
    "default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:* ws://[::1]:*; "
    "style-src 'self' 'unsafe-inline'; object-src 'none'; frame-ancestors 'self'; base-uri 'none'";
constexpr std::string_view DefaultPolicy =
    "default-src 'self'; img-src 'self' blob:; media-src 'self' blob:; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'";

// An unreadable file and a blank one both give an empty string, so callers need no error path.
std::string readTrimmed(const std::string& path) {
  auto text = files::ReadFile(path, 4096);
  return text ? std::string(text::Trim(*text)) : std::string();
}

// With preview false and a runtime directory the process doesn't own, Both and Appliance rows pass
// while ApplianceWithRuntime rows are dropped.
bool inScope(RouteScope scope, const RouterState& s) {
  switch (scope) {
    case RouteScope::Both: return true;
    case RouteScope::Preview: return s.preview;
    case RouteScope::Appliance: return !s.preview;
    case RouteScope::ApplianceWithRuntime: return !s.preview && s.options.ownsDashboardRuntime();
  }
  // Reached only by a value outside the enum: such a row is left unregistered.
  return false;
}

// Scope is tested before make runs, so a row for another mode never builds its handler or touches
// the state.
void registerRows(http::Router& router, RouterState& state, const std::vector<RouteRow>& rows) {
  for (const RouteRow& row : rows)
    if (inScope(row.scope, state))
      if (http::Handler h = row.make(state)) HandleRoute(router, state, row.pattern, row.access, std::move(h));  // empty: not offered here
}

// Lists the reading methods, so an unknown method counts as changing and meets the access check.
// The match is case-sensitive: "get" counts as changing too.
bool changingMethod(std::string_view m) { return m != "GET" && m != "HEAD" && m != "OPTIONS"; }

unsigned deviceRoleBit(std::string_view role) {
  if (role == "phone") return PhoneRole;
  if (role == "desktop") return DesktopRole;
  if (role == "tv") return TvRole;
  return NoDeviceRole;
}

// Over TLS a request came through the paired LAN API, which let no Origin in and attached
// the device it authenticated; the loopback dashboard itself is plain HTTP.
bool admitted(const RouteAccess& a, const http::Request& r) {
  // The role must be in the route's mask: a phone passes when a.devices contains PhoneRole. The
  // Origin rules below are not consulted, since requests on this path carry no Origin.
  if (r.tls()) return (deviceRoleBit(r.attribute(pairing::DeviceRoleAttribute)) & a.devices) != 0;
  return a.rule == AccessRule::SameOrigin ? StrictSameOrigin(r) : localCameraAdmin(r);
}

// The header is set first because the calls below write the response. A paired device gets one
// fixed sentence, as the route's own text speaks to someone at the local dashboard.
void refuseAccess(const RouteAccess& a, http::ResponseWriter& w, const http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (r.tls()) return http::error(w, 403, "Device cannot perform this action");
  if (a.refuse) return a.refuse(w, 403, a.sentence);
  http::error(w, 403, a.sentence);
}

// The state is declared before the router so that it is built first and destroyed last; handlers
// in the router may hold references to it.
class BuiltRouter final : public DashboardRouter {
 public:
  RouterState state;
  http::Router router;
  BuiltRouter(const DashboardOptions& o, bool preview, std::shared_ptr<const http::FileSystem> ui,
              const pairing::Routes* pairs)
      : state(o, preview, std::move(ui), pairs) {}

  // Needs an object owned by a shared_ptr, as BuildDashboardRouter makes it. The captured pointer
  // keeps router and state alive after the caller has dropped its own.
  http::Handler handler() const override {
    return LocalOnly([self = std::static_pointer_cast<const BuiltRouter>(shared_from_this())](http::ResponseWriter& w, http::Request& r) {
      self->router.serve(w, r);
    });
  }
  std::vector<ServedRoute> routes() const override {
    std::vector<ServedRoute> out;
    for (std::string& p : router.patterns()) {
      // The lookup must come before the pattern is moved into the route. A pattern with no entry
      // was registered without HandleRoute and is reported as undeclared, with default access.
      auto it = state.declaredAccess.find(p);
      ServedRoute route{std::move(p), {}, it != state.declaredAccess.end()};
      if (route.declared) route.access = it->second;
      out.push_back(std::move(route));
    }
    return out;
  }
};

}  // namespace

bool DashboardOptions::ownsDashboardRuntime() const {
  return runtimeDirectory == platform::paths::DashboardRuntime;
}

// o.sys must not be null, as it is dereferenced here. The OS version is read once, so a later
// change to the file shows only in a newly built router.
RouterState::RouterState(const DashboardOptions& o, bool preview, std::shared_ptr<const http::FileSystem> ui,
                         const pairing::Routes* pairs)
    : sys(*o.sys), options(o), preview(preview), ui(std::move(ui)), pairs(pairs), cpu(*o.sys) {
  osVersion = readTrimmed(sys.path(platform::paths::OsVersionFile));
}

// Does not consult the rows' scope; BuildDashboardRouter calls it outside preview.
void ContentRoutes(http::Router& router, RouterState& state) {
  for (const RouteRow& row : ContentRows()) HandleRoute(router, state, row.pattern, row.access, row.make(state));
}

// A route open to anyone gets its handler back unwrapped, at no cost per request.
http::Handler GuardedRoute(const RouteAccess& access, http::Handler next) {
  if (access.rule == AccessRule::Any) return next;
  return [access, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // LocalAppliance checks reads as well, SameOrigin only changing methods. Under SameOrigin a
    // plain GET without an Origin header goes through, while a POST without one is answered 403.
    if ((access.rule == AccessRule::LocalAppliance || changingMethod(r.method())) && !admitted(access, r))
      return refuseAccess(access, w, r);
    next(w, r);
  };
}

// Registering through here keeps the enforced rule and the one listed by routes() the same.
void HandleRoute(http::Router& router, RouterState& state, std::string_view pattern, const RouteAccess& access,
                 http::Handler h) {
  router.handle(pattern, GuardedRoute(access, std::move(h)));
  state.declaredAccess.insert_or_assign(std::string(pattern), access);
}

std::shared_ptr<DashboardRouter> BuildDashboardRouter(std::shared_ptr<const http::FileSystem> ui, bool preview,
                                                      const pairing::Routes* pairs, const DashboardOptions& options) {
  auto built = std::make_shared<BuiltRouter>(options, preview, std::move(ui), pairs);
  // The marker path is set before any route is registered, and only in the case in which
  // ApplianceWithRuntime rows are offered.
  if (!preview && options.ownsDashboardRuntime())
    DashboardBoot::process().setPath(built->state.sys.path(platform::paths::DashboardReadyMarker));
  registerRows(built->router, built->state, RouterRowsBeforeContent());
  if (pairs) RegisterPairingRoutes(built->router, built->state);
  if (!preview) ContentRoutes(built->router, built->state);
  registerRows(built->router, built->state, RouterRowsAfterContent());
  return built;
}

// The router pointer is dropped on return; the handler holds its own share.
http::Handler HandlerWithPairing(std::shared_ptr<const http::FileSystem> ui, bool preview,
                                 const pairing::Routes* pairs, const DashboardOptions& options) {
  return BuildDashboardRouter(std::move(ui), preview, pairs, options)->handler();
}

// Judges the Host the client asked for. A page from another domain whose name resolves to loopback
// still sends that domain as Host and gets 403, while localhost:8787 passes. A Host that can't be
// split, or is neither localhost nor a loopback address, is refused.
http::Handler LocalOnly(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto hp = ip::SplitHostPort(r.host());
    bool local = false;
    if (hp) {
      const std::string& host = hp->host;
      if (host == "localhost") {
        local = true;
      } else if (auto addr = ip::ParseAddress(host)) {
        local = addr->isLoopback();
      }
    }
    if (!local) {
      http::error(w, 403, "Local appliance requests only");
      return;
    }
    auto& h = w.header();
    // Set before next runs, because headers must be in place when the handler starts its response.
    h.set("Content-Security-Policy", r.path() == "/terminal.html" ? TerminalPolicy : DefaultPolicy);
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");
    next(w, r);
  };
}

http::Handler HandlerForDesktopBridge(std::shared_ptr<const http::FileSystem> ui, bool preview,
                                      const pairing::Routes* pairs, const DashboardOptions& options) {
  // The flag goes on a copy, leaving the caller's options as they were.
  DashboardOptions bridged = options;
  bridged.desktopBridge = true;
  http::Handler inner = HandlerWithPairing(std::move(ui), preview, pairs, bridged);
  return [inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    // The rewrite works on a copy, so the caller's request keeps its own host, headers and
    // transport.
    http::Request local = r;
    local.setTls(false);  // as the kiosk's own plain request, whatever the desktop's transport
    local.setHost("127.0.0.1:8787");
    local.setRemoteAddr("127.0.0.1:1");
    local.headers().set("Host", "127.0.0.1:8787");
    local.headers().set("Origin", "http://127.0.0.1:8787");
    inner(w, local);
  };
}

bool StrictSameOrigin(const http::Request& r) {
  const std::string* origin = r.headers().find("Origin");
  return origin && *origin == "http://" + r.host();
}

}  // namespace vorn::backend
