/*
 * Assembles the dashboard router around a set of shared services and puts the loopback check in
 * front of it. Building goes from options to services, then state, then routes, because the
 * handlers reach the services through the state. Callers can take the router itself to list its
 * routes, a ready handler, or a handler that presents desktop requests as local ones.
 */
#include "backend/shell/router.hpp"

#include "backend/shell/dashboard_routes.hpp"
#include "backend/shell/services_setup.hpp"
#include "backend/phone/pairing_routes.hpp"
#include "files/read_file.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "ip/address.hpp"
#include "ip/host_port.hpp"
#include "pairing/routes.hpp"
#include "platform/paths.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view TerminalPolicy =
    "default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:* ws://[::1]:*; "
    "style-src 'self' 'unsafe-inline'; object-src 'none'; frame-ancestors 'self'; base-uri 'none'";
// Forbids framing altogether and allows blob: URLs for images and media, which the terminal page's
// policy does not.
constexpr std::string_view DefaultPolicy =
    "default-src 'self'; img-src 'self' blob:; media-src 'self' blob:; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'";

bool inScope(RouteScope scope, const RouterState& s) {
  switch (scope) {
    case RouteScope::Both: return true;
    case RouteScope::Preview: return s.preview;
    case RouteScope::Appliance: return !s.preview;
    case RouteScope::ApplianceWithRuntime: return !s.preview && s.options.ownsDashboardRuntime();
  }
  return false;
}

// A row can drop out in two ways: its scope doesn't fit the mode, or make returns an empty handler
// because the feature isn't available with these options.
void registerRows(http::Router& router, RouterState& state, const std::vector<RouteRow>& rows) {
  for (const RouteRow& row : rows)
    if (inScope(row.scope, state))
      if (http::Handler h = row.make(state)) HandleRoute(router, state, row.pattern, row.access, std::move(h));  // empty: not offered here
}

class BuiltRouter final : public DashboardRouter {
 public:
  // Must stay above the router: members are destroyed in reverse order, and the health handler,
  // for one, refers to this state.
  RouterState state;
  http::Router router;
  BuiltRouter(const DashboardOptions& o, bool preview, std::shared_ptr<const http::FileSystem> ui,
              const pairing::Routes* pairs)
      : state(o, preview, std::move(ui), pairs) {}

  // The closure owns a share of this object, so a request can still be served after the builder's
  // pointer is gone.
  http::Handler handler() const override {
    return LocalOnly([self = std::static_pointer_cast<const BuiltRouter>(shared_from_this())](http::ResponseWriter& w, http::Request& r) {
      self->router.serve(w, r);
    });
  }
  // Lists what the router really holds and adds the declared access where there is one, so a route
  // registered by another way shows up with declared false.
  std::vector<ServedRoute> routes() const override {
    std::vector<ServedRoute> out;
    for (std::string& p : router.patterns()) {
      auto it = state.declaredAccess.find(p);
      ServedRoute route{std::move(p), {}, it != state.declaredAccess.end()};
      if (route.declared) route.access = it->second;
      out.push_back(std::move(route));
    }
    return out;
  }
};

}  // namespace

// Unlike registerRows, tests neither scope nor an empty handler, so each content row must yield a
// handler for any state it is given.
void ContentRoutes(http::Router& router, RouterState& state) {
  for (const RouteRow& row : ContentRows()) HandleRoute(router, state, row.pattern, row.access, row.make(state));
}

std::shared_ptr<DashboardRouter> BuildDashboardRouter(std::shared_ptr<const http::FileSystem> ui, bool preview,
                                                      const pairing::Routes* pairs, const DashboardOptions& options) {
  // A copy, because the services may have to be filled in and the caller's options are const.
  DashboardOptions o = options;
  // A router nobody handed services to gets its own; the entry point hands every router of
  // the process the same ones.
  if (!o.services) o.services = BuildServices(ServicesSettingsFor(o, preview));
  // Built after the services are set: the health and ready handlers dereference s.services.boot.
  auto built = std::make_shared<BuiltRouter>(o, preview, std::move(ui), pairs);
  registerRows(built->router, built->state, RouterRowsBeforeContent());
  // With null pairs the router has no pairing routes; the rest is registered as usual.
  if (pairs) RegisterPairingRoutes(built->router, built->state);
  // Preview leaves out the content table, so a GET for /api/cameras there reaches the /api/
  // not-found row.
  if (!preview) ContentRoutes(built->router, built->state);
  registerRows(built->router, built->state, RouterRowsAfterContent());
  return built;
}

http::Handler HandlerWithPairing(std::shared_ptr<const http::FileSystem> ui, bool preview,
                                 const pairing::Routes* pairs, const DashboardOptions& options) {
  return BuildDashboardRouter(std::move(ui), preview, pairs, options)->handler();
}

// The test is on the Host name, so a request naming any other machine gets 403 before routing,
// without the policy headers.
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
      http::WriteError(w, 403, "Local appliance requests only");
      return;
    }
    auto& h = w.header();
    // The path is compared exactly; any other spelling gets the stricter framing rule of the
    // default.
    h.set("Content-Security-Policy", r.path() == "/terminal.html" ? TerminalPolicy : DefaultPolicy);
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");
    next(w, r);
  };
}

// Access rules downstream see a plain loopback request with a matching Origin. TLS must be off, or
// they would ask for a paired device's role.
http::Handler HandlerForDesktopBridge(std::shared_ptr<const http::FileSystem> ui, bool preview,
                                      const pairing::Routes* pairs, const DashboardOptions& options) {
  DashboardOptions bridged = options;
  bridged.desktopBridge = true;
  http::Handler inner = HandlerWithPairing(std::move(ui), preview, pairs, bridged);
  return [inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    http::Request local = r;
    local.setTls(false);  // as the kiosk's own plain request, whatever the desktop's transport
    local.setHost("127.0.0.1:8787");
    local.setRemoteAddr("127.0.0.1:1");
    // Set along with the host field above, so code reading the header and code calling host() get
    // the same answer.
    local.headers().set("Host", "127.0.0.1:8787");
    local.headers().set("Origin", "http://127.0.0.1:8787");
    inner(w, local);
  };
}

}  // namespace vorn::backend
