/*
 * Builds the two HTTP handlers that paired devices talk to: Peer for the local network and
 * RemotePeer for a small viewing subset. Each puts a gate in front of a router; behind the gate,
 * withDevice checks the bearer credential and role route by route and attaches the device to the
 * request. A device that asks to be paired goes through requestAnswer, a phone looks at and
 * approves the offer through detailsAnswer and approveAnswer, and redeemAnswer then trades the
 * token for a credential. The routers are filled once, while the handlers are built, and shared by
 * all later requests.
 */
#include "pairing/routes.hpp"

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "ip/address.hpp"
#include "ip/host_port.hpp"
#include "json/fields.hpp"
#include "json/http_body.hpp"
#include "log/log.hpp"
#include "pairing/checks.hpp"
#include "pairing/peer_body.hpp"
#include "text/ascii.hpp"

namespace vorn::pairing {
namespace {

// What a route asks of its caller: None needs no credential, Any accepts each paired role, and
// Phone and Desktop demand exactly that role.
enum class Need { None, Any, Phone, Desktop };

using DeviceHandler = std::function<void(http::ResponseWriter&, http::Request&, const PairedDevice&)>;

using PairBody = detail::PeerBody;
using detail::readPeerBody;

// AttachDevice writes under these keys and AttachedDevice reads them, so the two stay in step
// through the constants.
constexpr std::string_view DeviceId = "paired-device.id";
constexpr std::string_view DeviceName = "paired-device.name";
constexpr std::string_view DeviceRole = "paired-device.role";

std::string_view requiredRole(Need need) {
  switch (need) {
    case Need::Phone: return "phone";
    case Need::Desktop: return "desktop";
    // An empty role means that no role is compared, which is how Any lets every paired device
    // through.
    default: return "";
  }
}

// The bearer check of every route that needs a paired device; the device goes to `next`.
http::Handler authenticated(std::shared_ptr<Store> store, Need need, DeviceHandler next) {
  return [store = std::move(store), need, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    constexpr std::string_view Scheme = "Bearer ";
    std::string_view header = r.header("Authorization");
    std::optional<PairedDevice> device;
    // The prefix test also guards the second substr, which would throw on a header shorter than
    // the scheme. Text that does not have the form of a secret is turned away before the store is
    // asked.
    if (header.substr(0, Scheme.size()) == Scheme && WellFormedSecret(header.substr(Scheme.size()))) {
      auto found = store->authenticate(header.substr(Scheme.size()));
      // A failed lookup leaves device empty, so it gets the same 401 as a missing or malformed
      // header.
      if (found) device = std::move(*found);
    }
    if (!device) {
      http::WriteError(w, 401, "Device authentication required");
      return;
    }
    std::string_view role = requiredRole(need);
    // The device is known here but has the wrong role, hence 403 and not 401: a "tv" device passes
    // an Any route and is refused on a Phone route.
    if (!role.empty() && device->role != role) {
      http::WriteError(w, 403, "Device cannot perform this action");
      return;
    }
    // Attached before the handler runs, so that code which is given only the request can still
    // call AttachedDevice.
    AttachDevice(r, *device);
    next(w, r, *device);
  };
}

http::Handler withDevice(const Routes& routes, Need need, http::Handler next) {
  // An open route keeps its handler as it is, so no device is attached, even if the request
  // carries a credential.
  if (need == Need::None) return next;
  return authenticated(routes.store, need,
                       [next = std::move(next)](http::ResponseWriter& w, http::Request& r, const PairedDevice&) {
                         next(w, r);
                       });
}

http::Handler mounted(const RouteRegistrar& registrar, std::string prefix) {
  auto router = std::make_shared<http::Router>();
  // The registrar runs once, now; the handler below keeps the router alive. With the prefix
  // "/v1/content", a request for "/v1/content/x" reaches the router as "/x".
  registrar(*router);
  http::Handler inner = [router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); };
  return prefix.empty() ? inner : http::StripPrefix(std::move(prefix), std::move(inner));
}

// The status is the whole answer: authenticated has already refused a bad credential by the time
// this runs.
void sessionAnswer(http::ResponseWriter& w, http::Request&) { w.writeHeader(204); }

http::Handler identityAnswer(const Routes& routes) {
  // Encoded once when the handler is built, so a changed fingerprint needs a new handler.
  std::string text = json::Object()
                         .always("desktopPairing", "2")
                         .always("fingerprint", routes.fingerprint)
                         .always("name", ProductName)
                         .text();
  return [text](http::ResponseWriter& w, http::Request&) { http::WriteJson(w, 200, text); };
}

http::Handler redeemAnswer(const Routes& routes, std::string role) {
  return [routes, role](http::ResponseWriter& w, http::Request& r) {
    PairBody body;
    if (!readPeerBody(w, r, body)) return;
    std::string name(text::Trim(body.name));
    // With these roles the name arrives together with the token. For "tv" and "desktop-request" it
    // was given earlier, to requestAnswer, so a name in this body is ignored and the store gets an
    // empty one.
    bool namedHere = role == "phone" || role == "desktop";
    if (!WellFormedSecret(body.token) || (namedHere && !ValidDeviceName(name))) {
      http::WriteError(w, 400, "Invalid pairing request");
      return;
    }
    auto redeemed = routes.store->redeem(body.token, namedHere ? name : std::string(), role);
    if (!redeemed) {
      // NoRows means there is no offer to redeem now; other errors are trouble in the store and
      // answer 503.
      if (!redeemed.error().is(NoRows)) {
        http::WriteError(w, 503, "Pairing unavailable");
        return;
      }
      // A desktop that is still waiting gets 409, so it can tell waiting from an offer that is
      // gone. Other roles get the 404 below in both cases, and its text says so.
      if (role == "desktop-request") {
        auto pending = routes.store->exchangePending(body.token, role);
        if (!pending) {
          http::WriteError(w, 503, "Pairing unavailable");
          return;
        }
        if (*pending) {
          http::WriteError(w, 409, "Waiting for phone approval");
          return;
        }
      }
      http::WriteError(w, 404, "Pairing offer unavailable or awaiting approval");
      return;
    }
    // Logs the role and id but leaves out the token and the credential.
    log::Printf("Paired {} device {}", redeemed->device.role, redeemed->device.id);
    http::WriteJson(w, 200, json::Object().always("device", redeemed->device).always("credential", redeemed->credential).text());
  };
}

http::Handler requestAnswer(const Routes& routes, std::string role) {
  return [routes, role](http::ResponseWriter& w, http::Request& r) {
    PairBody body;
    if (!readPeerBody(w, r, body)) return;
    std::string name(text::Trim(body.name));
    if (!ValidDeviceName(name)) {
      http::WriteError(w, 400, "Invalid device name");
      return;
    }
    // Asked anew for each request, so a changed address is picked up. A missing callback counts as
    // no address, and the check comes before offer() so that no offer is created which could not
    // be answered.
    std::string endpoint = routes.endpoint ? routes.endpoint() : std::string();
    if (endpoint.empty()) {
      http::WriteError(w, 503, "Appliance LAN address unavailable");
      return;
    }
    auto offer = routes.store->offer(role, name);
    if (!offer) {
      http::WriteError(w, 503, "Pairing unavailable");
      return;
    }
    // Combines where to connect, the fingerprint to expect there and the two strings of the new
    // offer.
    OfferResponse answer{endpoint, routes.fingerprint, offer->token, offer->exchange};
    http::WriteJson(w, 200, answer.toJson().text());
  };
}

http::Handler detailsAnswer(const Routes& routes, std::string role) {
  return [routes, role](http::ResponseWriter& w, http::Request& r) {
    PairBody body;
    if (!readPeerBody(w, r, body)) return;
    if (!WellFormedSecret(body.token)) {
      http::WriteError(w, 400, "Invalid pairing request");
      return;
    }
    // The role goes along with the token, so the tv and desktop routes share this code and differ
    // only in the string passed in.
    auto name = routes.store->pendingName(body.token, role);
    if (!name) {
      if (name.error().is(NoRows)) http::WriteError(w, 404, "Pairing offer unavailable");
      else http::WriteError(w, 503, "Pairing unavailable");
      return;
    }
    http::WriteJson(w, 200, json::Object().always("name", *name).text());
  };
}

http::Handler approveAnswer(const Routes& routes, std::string role) {
  return [routes, role](http::ResponseWriter& w, http::Request& r) {
    PairBody body;
    if (!readPeerBody(w, r, body)) return;
    // The store is asked only about a well-formed token. A malformed token and any failure of
    // approve get the same 404.
    if (!WellFormedSecret(body.token) || !routes.store->approve(body.token, role).ok()) {
      http::WriteError(w, 404, "Pairing offer unavailable");
      return;
    }
    w.writeHeader(204);
  };
}

http::Handler devicesAnswer(const Routes& routes) {
  return [routes](http::ResponseWriter& w, http::Request&) {
    auto list = routes.store->devices();
    if (!list) {
      http::WriteError(w, 503, "Device list unavailable");
      return;
    }
    http::WriteJson(w, 200, json::Encode(json::ToValue(*list)));
  };
}

bool localPeer(const http::Request& r) {
  auto hp = ip::SplitHostPort(r.remoteAddr());
  // A remote address that cannot be split or parsed counts as not local, so Peer's gate refuses
  // the request.
  if (!hp) return false;
  auto addr = ip::ParseAddress(hp->host);
  return addr && IsLocalPeer(*addr);
}

}  // namespace

// On false the 400 has already been written, so the caller must return without answering again.
bool detail::readPeerBody(http::ResponseWriter& w, http::Request& r, PeerBody& body) {
  bool ok = json::IsJsonContentType(r.header("Content-Type"));
  if (ok) {
    // Reading one byte past the limit tells a body of exactly MaxPeerBodyBytes, which is accepted,
    // from a longer one, which is refused instead of being cut.
    auto text = r.readAtMost(MaxPeerBodyBytes + 1);
    ok = text && text->size() <= MaxPeerBodyBytes &&
         json::DecodeFirst(*text, MaxPeerBodyBytes, body, json::Mode::Lenient).ok();
  }
  if (!ok) http::WriteError(w, 400, "Invalid request");
  return ok;
}

void Revoke(const Routes& routes, http::ResponseWriter& w, http::Request& r) {
  std::string id(r.pathValue("id"));
  auto removed = routes.store->revoke(id);
  if (!removed) {
    http::WriteError(w, 503, "Revocation unavailable");
    return;
  }
  // Nothing was removed, so the id is unknown or already revoked, and remoteAccess is not told.
  if (*removed == 0) {
    http::NotFound(w);
    return;
  }
  // The store comes first: if it fails, the function returns above and remote access is left as it
  // was.
  if (routes.remoteAccess) routes.remoteAccess->Revoke(id);
  log::Printf("Revoked paired device {}", id);
  w.writeHeader(204);
}

http::Handler Peer(const Routes& routes, const RouteRegistrar& readOnly, const RouteRegistrar& phoneOnly) {
  auto router = std::make_shared<http::Router>();
  // Each route added through this helper has to name its Need, so leaving one open is a visible
  // choice.
  auto add = [&](std::string_view pattern, Need need, http::Handler h) {
    router->handle(pattern, withDevice(routes, need, std::move(h)));
  };
  add("GET /v1/identity", Need::None, identityAnswer(routes));
  add("GET /v1/session", Need::Any, sessionAnswer);
  // Phone and desktop redeem a token in one step. The tv and desktop-request routes need three
  // parties' calls in order: a request, a phone's approval, then the exchange. The role string has
  // to match across those routes, because the store receives it each time.
  add("POST /v1/pair/phone", Need::None, redeemAnswer(routes, "phone"));
  add("POST /v1/pair/desktop", Need::None, redeemAnswer(routes, "desktop"));
  add("POST /v1/pair/tv", Need::None, requestAnswer(routes, "tv"));
  add("POST /v1/pair/tv/exchange", Need::None, redeemAnswer(routes, "tv"));
  add("POST /v1/pair/tv/details", Need::Phone, detailsAnswer(routes, "tv"));
  add("POST /v1/pair/tv/approve", Need::Phone, approveAnswer(routes, "tv"));
  add("POST /v1/pair/desktop/request", Need::None, requestAnswer(routes, "desktop-request"));
  add("POST /v1/pair/desktop/exchange", Need::None, redeemAnswer(routes, "desktop-request"));
  add("POST /v1/pair/desktop/details", Need::Phone, detailsAnswer(routes, "desktop-request"));
  add("POST /v1/pair/desktop/approve", Need::Phone, approveAnswer(routes, "desktop-request"));
  add("GET /v1/devices", Need::Phone, devicesAnswer(routes));
  add("DELETE /v1/devices/{id}", Need::Phone, [routes](http::ResponseWriter& w, http::Request& r) { Revoke(routes, w, r); });
  if (routes.remoteAccess) {
    // Uses authenticated directly, since Enroll needs the device itself and withDevice drops it.
    router->handle("POST /v1/manage/remote-access",
                   authenticated(routes.store, Need::Phone,
                                 [agent = routes.remoteAccess](http::ResponseWriter& w, http::Request& r, const PairedDevice& d) {
                                   agent->Enroll(w, r, d);
                                 }));
  }
  // Each optional part adds its routes only when its pointer is set, and the handler keeps a copy
  // of that pointer.
  if (auto approvals = routes.cameraApproval)
    add("/v1/pair/camera-approval/", Need::Phone, [approvals](http::ResponseWriter& w, http::Request& r) { approvals->Peer(w, r); });
  if (auto approvals = routes.wifiProvision)
    add("/v1/pair/wifi-provision/", Need::Phone, [approvals](http::ResponseWriter& w, http::Request& r) { approvals->Peer(w, r); });
  if (auto approvals = routes.cloudStorage)
    add("/v1/pair/cloud-storage/", Need::Phone, [approvals](http::ResponseWriter& w, http::Request& r) { approvals->Peer(w, r); });
  if (auto approvals = routes.storageApproval) {
    add("/v1/pair/storage-approval/", Need::Phone, [approvals](http::ResponseWriter& w, http::Request& r) { approvals->Peer(w, r); });
    // The pending list has a handler of its own beside the subtree; RemotePeer offers the same
    // one.
    add("GET /v1/pair/storage-approval/pending", Need::Phone,
        [approvals](http::ResponseWriter& w, http::Request& r) { approvals->Pending(w, r); });
  }
  if (phoneOnly) {
    // One management router behind every phone and desktop mount; a desktop reaches five of its routes.
    auto manage = std::make_shared<http::Router>();
    phoneOnly(*manage);
    http::Handler serveManage = [manage](http::ResponseWriter& w, http::Request& r) { manage->serve(w, r); };
    add("/v1/manage/", Need::Phone, http::StripPrefix("/v1/manage", serveManage));
    // Stripping only "/v1" leaves "/media/upload", whereas the mount above turns "/v1/manage/x"
    // into "/x", so the two mounts reach differently placed routes of the same router.
    add("POST /v1/media/upload", Need::Phone, http::StripPrefix("/v1", serveManage));
    add("POST /v1/cameras", Need::Phone, http::StripPrefix("/v1", serveManage));
    // Desktops get these management routes and no others: "/v1/desktop/network" reaches the router
    // as "/network". Adding a pattern here opens that route to desktops.
    for (const char* p : {"GET /v1/desktop/health/alerts", "GET /v1/desktop/health/services", "GET /v1/desktop/network",
                          "GET /v1/desktop/storage", "POST /v1/desktop/cameras/discover"})
      add(p, Need::Desktop, http::StripPrefix("/v1/desktop", serveManage));
  }
  if (readOnly) add("/v1/content/", Need::Any, mounted(readOnly, "/v1/content"));
  if (routes.desktopCameraSetup) add("/v1/desktop/cameras/setup/", Need::Desktop, routes.desktopCameraSetup);
  if (routes.screen) {
    // One object serves all five screen routes, so the desktop's requests and the phone's
    // approvals meet in the same place.
    auto shares = std::make_shared<ScreenShares>(*routes.screen, routes.store);
    // Turns a member function into a handler; the captured shared_ptr keeps the object alive as
    // long as the route exists.
    auto bind = [shares](void (ScreenShares::*m)(http::ResponseWriter&, http::Request&)) -> http::Handler {
      return [shares, m](http::ResponseWriter& w, http::Request& r) { ((*shares).*m)(w, r); };
    };
    add("POST /v1/desktop/screen/request", Need::Desktop, bind(&ScreenShares::request));
    add("POST /v1/desktop/screen/status", Need::Desktop, bind(&ScreenShares::status));
    add("GET /v1/desktop/screen/connect", Need::Desktop, bind(&ScreenShares::connect));
    add("POST /v1/pair/screen/details", Need::Phone, bind(&ScreenShares::details));
    add("POST /v1/pair/screen/approve", Need::Phone, bind(&ScreenShares::approve));
  }
  if (routes.desktopWeb) add("/v1/desktop/web/", Need::Desktop, http::StripPrefix("/v1/desktop/web", routes.desktopWeb));

  return [router](http::ResponseWriter& w, http::Request& r) {
    auto& h = w.header();
    // Set before the gate, so a refusal carries these headers too.
    h.set("Cache-Control", "no-store");
    h.set("X-Content-Type-Options", "nosniff");
    // default-src 'none' would keep a web page from loading its scripts and styles, so paths under
    // the web mount go without this policy.
    if (!r.path().starts_with("/v1/desktop/web")) h.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    // Runs before routing, so it also covers the routes that need no credential. Browsers send
    // Origin with cross-origin requests and with POSTs, and a request that carries one is refused.
    if (!r.tls() || !localPeer(r) || !r.header("Origin").empty()) {
      http::WriteError(w, 403, "Local native clients only");
      return;
    }
    router->serve(w, r);
  };
}

http::Handler RemotePeer(const Routes& routes, const RouteRegistrar& readOnly, const RouteRegistrar& healthOnly) {
  auto router = std::make_shared<http::Router>();
  // Only this one path is mounted; after the prefix is stripped the registrar's router sees
  // "/health/alerts".
  if (healthOnly)
    router->handle("GET /v1/manage/health/alerts", withDevice(routes, Need::Phone, mounted(healthOnly, "/v1/manage")));
  router->handle("GET /v1/session", withDevice(routes, Need::Any, sessionAnswer));
  if (auto approvals = routes.storageApproval)
    router->handle("GET /v1/pair/storage-approval/pending",
                   withDevice(routes, Need::Phone, [approvals](http::ResponseWriter& w, http::Request& r) { approvals->Pending(w, r); }));
  if (readOnly) router->handle("/v1/content/", withDevice(routes, Need::Any, mounted(readOnly, "/v1/content")));
  return [router](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    w.header().set("X-Content-Type-Options", "nosniff");
    // There is no local-address test here; the limits are TLS, no Origin and reading methods only,
    // so a POST gets 403 before the router sees it.
    if (!r.tls() || !r.header("Origin").empty() || (r.method() != "GET" && r.method() != "HEAD")) {
      http::WriteError(w, 403, "Viewing only");
      return;
    }
    router->serve(w, r);
  };
}

void AttachDevice(http::Request& r, const PairedDevice& device) {
  r.setLocal(DeviceId, device.id);
  r.setLocal(DeviceName, device.name);
  r.setLocal(DeviceRole, device.role);
}

std::optional<PairedDevice> AttachedDevice(const http::Request& r) {
  auto id = r.local(DeviceId);
  // The id decides whether a device is attached at all; a missing name or role merely becomes
  // empty.
  if (!id) return std::nullopt;
  return PairedDevice{std::string(*id), std::string(r.local(DeviceName).value_or("")),
                      std::string(r.local(DeviceRole).value_or(""))};
}

}  // namespace vorn::pairing
