/*
 * Answers the dashboard's pairing requests by turning what the pairing store returns into JSON or
 * a PNG. RegisterPairingRoutes binds handlers that hold the RouterState by reference, so that
 * state must outlive them. The phone and desktop handlers both build their text with offerText and
 * differ only in role and output form. The routes that change something pass two gates, the
 * SameOrigin access given at registration and refuseBridged inside the handler; the three reads
 * are registered with default access and skip refuseBridged.
 */
#include "backend/phone/pairing_routes.hpp"

#include "backend/core/phone_approvals.hpp"
#include "backend/core/store_qr.hpp"
#include "crypto/encoding.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "images/qr_png.hpp"
#include "json/object.hpp"
#include "pairing/routes.hpp"

namespace vorn::backend {
namespace {

constexpr int PhoneQRPixels = 340;
constexpr std::string_view DevicesNotLocal = "Open Devices on the appliance";
constexpr std::size_t VerificationCodeLength = 16;

// The changing routes answer only the appliance's own page (their rule). A paired desktop's
// requests arrive through its bridge dressed as local ones, so there they are refused
// outright: otherwise a desktop could mint a phone offer, pair as a phone and approve what
// only a phone may approve.
bool refuseBridged(const RouterState& s, http::ResponseWriter& w) {
  // True means the 403 is already written, so the caller must return without touching the response
  // again.
  if (!s.options.desktopBridge) return false;
  http::WriteError(w, 403, DevicesNotLocal);
  return true;
}

// Steps shared by the phone and desktop codes: the offer and its text; empty after an answer.
std::string offerText(const RouterState& s, std::string_view role, http::ResponseWriter& w) {
  const pairing::Routes& p = *s.pairs;
  // An unset endpoint callback and one that returns nothing end in the same 503. This comes before
  // the store is asked, so no offer is made without an address to put in it.
  std::string endpoint = p.endpoint ? p.endpoint() : std::string();
  if (endpoint.empty()) {
    http::WriteError(w, 503, "Appliance LAN address unavailable");
    return {};
  }
  auto offer = p.store->offer(role, "");
  if (!offer) {
    http::WriteError(w, 503, "Pairing unavailable");
    return {};
  }
  pairing::OfferResponse payload{endpoint, p.fingerprint, offer->token, {}};
  return PairingText(role, payload.toJson().text());
}

http::Handler phoneCode(RouterState& s) {
  return [&s](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    if (refuseBridged(s, w)) return;
    std::string text = offerText(s, "phone", w);
    if (text.empty()) return;
    // The image is encoded before any success header is set, so a failure here can still be
    // answered with 503.
    auto png = images::EncodeQRPNG(text, PhoneQRPixels);
    if (!png) {
      http::WriteError(w, 503, "QR unavailable");
      return;
    }
    w.header().set("Content-Type", "image/png");
    w.header().set("Content-Length", std::to_string(png->size()));
    w.writeHeader(200);
    (void)w.write(*png);
  };
}

http::Handler desktopCode(RouterState& s) {
  return [&s](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    if (refuseBridged(s, w)) return;
    std::string text = offerText(s, "desktop", w);
    if (text.empty()) return;
    http::WriteJson(w, 200, json::Object().always("code", text).text());
  };
}

http::Handler setupState(RouterState& s) {
  return [&s](http::ResponseWriter& w, http::Request&) {
    auto registered = s.pairs->store->registered();
    w.header().set("Cache-Control", "no-store");
    // This tests whether the lookup worked, not the value it carries: a lookup that succeeds
    // answers 200 whatever the value is.
    if (!registered) {
      http::WriteError(w, 503, "Registration status unavailable");
      return;
    }
    http::WriteJson(w, 200, json::Object().always("registered", *registered).text());
  };
}

http::Handler identityState(RouterState& s) {
  return [&s](http::ResponseWriter& w, http::Request&) {
    const pairing::Routes& p = *s.pairs;
    // A fingerprint of 64 characters gives its first 16; one of 10 is given whole.
    std::string code = p.fingerprint.substr(0, std::min(p.fingerprint.size(), VerificationCodeLength));
    // Unlike in offerText, an empty endpoint is no error here: it is reported as an empty string
    // beside the code.
    std::string endpoint = p.endpoint ? p.endpoint() : std::string();
    http::WriteJson(w, 200, json::Object().always("endpoint", endpoint).always("code", code).text());
  };
}

http::Handler deviceList(RouterState& s) {
  return [&s](http::ResponseWriter& w, http::Request&) {
    auto list = s.pairs->store->devices();
    w.header().set("Cache-Control", "no-store");
    if (!list) {
      http::WriteError(w, 503, "Device list unavailable");
      return;
    }
    http::WriteJson(w, 200, json::Encode(json::ToValue(*list)));
  };
}

http::Handler revokeDevice(RouterState& s) {
  return [&s](http::ResponseWriter& w, http::Request& r) {
    if (refuseBridged(s, w)) return;
    pairing::Revoke(*s.pairs, w, r);
  };
}

}  // namespace

void RegisterPairingRoutes(http::Router& router, RouterState& s) {
  // The handlers dereference s.pairs and its store without a check of their own. This test runs
  // once, at registration, so both must stay set for as long as the routes are served.
  if (!s.pairs || !s.pairs->store) return;
  const RouteAccess changing = SameOrigin(DevicesNotLocal);
  HandleRoute(router, s, "GET /api/pairing/setup", {}, setupState(s));
  HandleRoute(router, s, "GET /api/pairing/identity", {}, identityState(s));
  HandleRoute(router, s, "GET /api/pairing", {}, deviceList(s));
  HandleRoute(router, s, "POST /api/pairing/phone", changing, phoneCode(s));
  HandleRoute(router, s, "POST /api/pairing/desktop", changing, desktopCode(s));
  HandleRoute(router, s, "DELETE /api/pairing/devices/{id}", changing, revokeDevice(s));
}

}  // namespace vorn::backend
