/*
 * Wraps route handlers so that the access rule is decided before the handler runs. HandleRoute
 * registers the wrapped handler and records its rule; on each request the wrapper either refuses
 * with a 403 or passes control on. The transport picks the test: device role over TLS, Origin and
 * peer address otherwise.
 */
#include "backend/core/route_table.hpp"

#include "backend/core/local_admin.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "pairing/routes.hpp"

namespace vorn::backend {
namespace {

// Works by exclusion, so an unfamiliar method counts as changing and gets checked.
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
  if (r.tls()) {
    auto device = pairing::AttachedDevice(r);
    // A role outside the three known ones maps to 0 and matches no mask. A desktop (2) on a row
    // for phone and TV (1 + 4 = 5) gives 2 & 5 = 0 and is refused.
    return device && (deviceRoleBit(device->role) & a.devices) != 0;
  }
  return a.rule == AccessRule::SameOrigin ? StrictSameOrigin(r) : localCameraAdmin(r);
}

void refuseAccess(const RouteAccess& a, http::ResponseWriter& w, const http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (r.tls()) return http::WriteError(w, 403, "Device cannot perform this action");
  if (a.refuse) return a.refuse(w, 403, a.sentence);
  http::WriteError(w, 403, a.sentence);
}

}  // namespace

http::Handler GuardedRoute(const RouteAccess& access, http::Handler next) {
  if (access.rule == AccessRule::Any) return next;
  // The copied rule still points at the caller's sentence text, which must outlive the handler.
  return [access, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if ((access.rule == AccessRule::LocalAppliance || changingMethod(r.method())) && !admitted(access, r))
      return refuseAccess(access, w, r);
    next(w, r);
  };
}

void HandleRoute(http::Router& router, RouterState& state, std::string_view pattern, const RouteAccess& access,
                 http::Handler h) {
  router.handle(pattern, GuardedRoute(access, std::move(h)));
  state.declaredAccess.insert_or_assign(std::string(pattern), access);
}

}  // namespace vorn::backend
