/*
 * Starts a pairing with the portal and waits for its grant. A start bundles the device identity, a
 * random token, a short code and a QR image; the poll then sends that identity and token until the
 * portal answers "paired" with a key or "expired", or the time or request limit is reached. A
 * grant is written to the link's settings first, and the add-on installs and the first roster sync
 * follow.
 */
#include "backend/portal/portal_pairing.hpp"

#include <algorithm>

#include "backend/portal/portal_link.hpp"
#include "backend/portal/portal_roster.hpp"
#include "backend/users/addon_installer.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "images/qr_png.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"
#include "url/escape.hpp"

namespace vorn::backend {
namespace {

constexpr auto StatusTimeout = std::chrono::seconds(8);
constexpr auto FirstSyncTimeout = std::chrono::seconds(120);
constexpr int MaxStatusRequests = 100;
constexpr int QRSide = 256;

// A "paired" answer without a key does not count, so polling goes on until the key arrives.
bool paired(const pendrixPairStatus& s) { return s.status == "paired" && !s.api_key.empty(); }

// Overwrites the connection settings with the grant as a whole, including fields the portal left
// empty, and clears the last error. The address stored is the one that was polled, not one taken
// from the answer.
void link(pendrixLink& l, const std::string& base, const pendrixPairStatus& s) {
  (void)l.updatePendrixConfig([&](PendrixConfig& c) {
    c.enabled = true;
    c.pendrixUrl = base;
    c.tenantId = s.tenant_id;
    c.tenantName = s.tenant_name;
    c.apiKey = s.api_key;
    c.hmacSecret = s.hmac_secret;
    c.enabledModules = s.enabled_modules;
    c.lastError.clear();
  });
}

}  // namespace

void pendrixPairStatus::fromJson(json::Fields& f) {
  f.get("status", status)
      .get("tenant_id", tenant_id)
      .get("tenant_name", tenant_name)
      .get("api_key", api_key)
      .get("hmac_secret", hmac_secret)
      .get("enabled_modules", enabled_modules);
}

// An object with no usable status still gives a result, with that field empty; the poll treats it
// as not yet paired and asks again.
std::optional<pendrixPairStatus> ReadPairStatus(std::string_view body) {
  pendrixPairStatus s;
  auto v = json::ParseFirst(body, PairStatusLimit);
  if (!v || !v->is_object()) return std::nullopt;
  // A value of the wrong type leaves its field empty; the status decides what is read.
  (void)json::Decode(*v, s, json::Mode::Lenient);
  return s;
}

std::string generateSixDigitCode() {
  const std::string b = crypto::RandomBytes(4);
  std::uint32_t n = 0;
  for (unsigned char c : b) n = (n << 8) | c;
  // The remainder lies in 0 to 899999, so adding 100000 always gives six digits without a leading
  // zero. For example, the bytes 00 0D BB A0 make 900000, whose remainder 0 becomes "100000".
  return std::to_string(n % 900000 + 100000);
}

// Duplicates are kept: "attendance" with "hospitality_dining" gives "face" twice. Names are
// compared trimmed and in lower case, and modules that match none are skipped.
std::vector<std::string> AddonsForModules(const std::vector<std::string>& modules) {
  std::vector<std::string> out;
  for (const std::string& m : modules) {
    const std::string name = text::Lower(text::Trim(m));
    if (name == "attendance" || name == "hospitality_dining") out.emplace_back("face");
    else if (name == "industrial_ppe") out.emplace_back("ppe");
  }
  return out;
}

void applyPairedModules(AddonInstaller& installer, const std::vector<std::string>& modules) {
  for (const std::string& id : AddonsForModules(modules)) (void)installer.installAsync(id);
}

json::Object pendrixPairing::toJson() const {
  return json::Object()
      .always("device_id", device_id)
      .always("pairing_token", pairing_token)
      .always("short_code", short_code)
      .always("pair_url", pair_url)
      .always("qr_payload", qr_payload)
      .always("qr_data_uri", qr_data_uri)
      .always("expires_in", expires_in);
}

// The order matters: the URL needs the identity and token, the payload needs the URL, and the
// image needs the payload. The short code is in neither the URL nor the QR payload, so it has to
// be shown separately.
pendrixPairing NewPendrixPairing(const pendrixLink& l, std::string_view base) {
  pendrixPairing p;
  p.device_id = computeHardwareDeviceID(l.sys());
  p.pairing_token = crypto::RandomText();
  p.short_code = generateSixDigitCode();
  p.pair_url = std::string(base) + "/settings/integrations/korvel?device_id=" + url::QueryEscape(p.device_id) +
               "&pairing_token=" + url::QueryEscape(p.pairing_token);
  p.qr_payload = json::Object()
                     .always("device_id", p.device_id)
                     .always("pair_url", p.pair_url)
                     .always("pairing_token", p.pairing_token)
                     .always("pendrix_url", base)
                     .text();
  // If the image can't be made, the data URI stays empty and the pairing is still usable through
  // its URL or code.
  if (auto png = images::EncodeQRPNG(p.qr_payload, QRSide)) p.qr_data_uri = "data:image/png;base64," + crypto::Base64Encode(*png);
  return p;
}

void pollPendrixPairing(pendrixLink& l, const tasks::Context& parent, const std::string& base,
                        const std::string& deviceID, const std::string& pairingToken, const pendrixFollowUp& next) {
  // The polling window applies to this derived context alone; the parent stays available for the
  // roster sync.
  const tasks::Context ctx = parent.withTimeout(l.settings().pollWindow);
  http::ClientOptions o = l.settings().client;
  o.timeout = StatusTimeout;
  o.maxBodyBytes = PairStatusLimit;
  // An oversized answer is cut at the limit instead of being treated as a failed request.
  o.overflow = http::Overflow::Truncate;
  const http::Client client(std::move(o));
  http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/v1/korvel/pair/status";
  req.headers.set("Content-Type", "application/json");
  req.body = http::RequestBody::bytes(
      json::Object().always("device_id", deviceID).always("pairing_token", pairingToken).text());
  for (int asked = 0; asked < MaxStatusRequests; ++asked) {
    // The wait comes before each request, so the first is sent one interval after the start. A
    // wait that is cut short ends the polling.
    if (!ctx.sleepFor(l.settings().pollInterval)) return;
    auto answer = client.send(ctx, req);
    // Only a real answer of the portal counts: an error page is no grant.
    if (!answer || answer->status < 200 || answer->status > 299) continue;
    auto s = ReadPairStatus(answer->body);
    // An unreadable answer is treated like a failed request: it uses up one of the attempts and
    // the poll goes on.
    if (!s) continue;
    if (s->status == "expired") return;
    if (!paired(*s)) continue;
    // The grant must be stored before the sync, which receives the link and not the grant. The
    // sync's time limit is taken from the parent, so a grant late in the polling window does not
    // shorten it.
    link(l, base, *s);
    if (next.addons) applyPairedModules(*next.addons, s->enabled_modules);
    (void)syncPendrixRoster(l, next.ai.get(), parent.withTimeout(FirstSyncTimeout));
    return;
  }
}

}  // namespace vorn::backend
