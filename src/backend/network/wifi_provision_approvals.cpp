/*
 * Carries a Wi-Fi join from the dashboard's QR to the helper through one session with two handles:
 * the dashboard polls with the key from start(), and the phone uses the token inside the QR. The
 * state goes from waiting to approved, running and done, or ends at declined, and result(),
 * cancel() and Peer() touch it only under the mutex of sessions_. The poll that finds "approved"
 * runs the join with that mutex released, then stores the outcome for later polls.
 */
#include "backend/network/wifi_provision_approvals.hpp"

#include <algorithm>

#include "backend/core/local_admin.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

constexpr std::int64_t StartBodyBytes = 1024;
constexpr std::int64_t PhoneBodyBytes = 2048;
const char* const NotLocal = "Open Network on the local appliance.";

// The adapter is required, but the ssid may stay empty; the phone then has to name the network.
struct StartBody {
  std::string adapter;
  std::string ssid;
  void fromJson(json::Fields& f) {
    f.get("adapter", adapter);
    f.get("ssid", ssid);
  }
};

// One shape serves all the phone's actions. Details and decline use just the token, and an empty
// ssid makes approve fall back to the session's name.
struct PhoneBody {
  std::string token;
  std::string ssid;
  std::string password;
  void fromJson(json::Fields& f) {
    f.get("token", token);
    f.get("ssid", ssid);
    f.get("password", password);
  }
};

// Erases the password's bytes before the string lets go of them.
void forget(std::string& secret) {
  // The fill has to come first: after clear() the range is empty and nothing would be overwritten.
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

// Reads s_.time, not settings.time, because settings has been moved from by then. This relies on
// s_ being declared before sessions_.
WiFiProvisionApprovals::WiFiProvisionApprovals(WiFiProvisionSettings settings)
    : s_(std::move(settings)), sessions_(WiFiProvisionKind, s_.time) {}

void WiFiProvisionApprovals::start(http::ResponseWriter& w, http::Request& r) {
  StartBody body;
  if (!readCameraApproval(w, r, body, StartBodyBytes)) return;
  const std::string adapter(text::Trim(body.adapter));
  // Trim has removed outer blanks, so this catches inner ones: "wlan0" passes, while "wlan 0" and
  // "../wlan0" get a 400.
  if (adapter.empty() || adapter.find_first_of("/\r\n ") != std::string::npos)
    return approvalFailure(w, 400, "Choose a Wi-Fi adapter first.");
  const std::string ssid(text::Trim(body.ssid));
  // Counts bytes, as the 802.11 limit does: eleven three-byte characters make 33 and are refused.
  if (ssid.size() > 32) return approvalFailure(w, 400, "Network name is too long.");

  // Two separate tokens: the key names the session to the dashboard, the other goes into the QR
  // for the phone.
  const std::string key = newCameraApprovalToken();
  auto session = std::make_shared<Session>();
  session->token = newCameraApprovalToken();
  session->adapter = adapter;
  session->ssid = ssid;
  auto png = approvalQRCode(WiFiProvisionKind.word,
                            {{"adapter", adapter}, {"fingerprint", s_.fingerprint}, {"ssid", ssid}, {"token", session->token}});
  // Leaving before offer() means a failed QR takes up no session.
  if (!png) return approvalFailure(w, 503, "Vorn OS could not create the Wi-Fi QR.");
  session->until = sessions_.now() + WiFiProvisionKind.lifetime;
  if (!sessions_.offer(key, session)) return approvalFailure(w, 503, "Wi-Fi QR pairing is busy. Try again shortly.");
  cameraApprovalJSON(w, 201, approvalStartAnswer(key, *png, WiFiProvisionKind).whenNotEmpty("ssid", ssid));
}

void WiFiProvisionApprovals::result(http::ResponseWriter& w, http::Request& r) {
  ApprovalTokenBody body;
  if (!readCameraApproval(w, r, body, ApprovalTokenBodyBytes)) return;
  std::shared_ptr<Session> session;
  storageadmin::Request request;
  {
    // Lookup and the switch to "running" share one lock; otherwise two polls could both find
    // "approved" and send the join twice.
    std::lock_guard lock(sessions_.mutex());
    session = sessions_.live(body.token);
    if (!session) return approvalFailure(w, 410, "Wi-Fi QR expired. Open it again.");
    // A finished session keeps its outcome, so a poll repeated after a lost reply gets the same
    // answer without a second join.
    if (session->state == "done") return cameraApprovalJSON(w, session->status, session->result.toJson());
    if (session->state == "declined") return approvalFailure(w, 403, "Wi-Fi sharing was cancelled on the phone.");
    if (session->state != "approved") return cameraApprovalJSON(w, 202, json::Object().always("state", session->state));
    // Only this poll runs the join: the others now see "running".
    request.wifi = storageadmin::WiFi{session->adapter, session->ssid, session->password};
    // The request holds its own copy by now, so the session's can go while the lock is still held.
    forget(session->password);
    session->state = "running";
    // Counts the deadline afresh, so that a session approved with 5 s left has 60 s for the join
    // and the polls after it.
    session->until = sessions_.now() + std::chrono::seconds(60);
  }
  AdminOutcome outcome;
  if (s_.preview) {
    outcome = {200, storageadmin::Result{{}, {}, "Sample Wi-Fi connected via mobile QR.", true, false}};
  } else {
    // Without a send function the 503 is stored like a real answer, so the session still reaches
    // "done".
    outcome = s_.send ? s_.send(w, request)
                      : AdminOutcome{503, storageadmin::Result{{}, {}, "Appliance administration is unavailable.", false, false}};
  }
  forget(request.wifi->password);
  {
    // The shared pointer keeps the session valid here even if cancel() erased it from the map
    // during the run.
    std::lock_guard lock(sessions_.mutex());
    session->state = "done";
    session->status = outcome.first;
    session->result = outcome.second;
  }
  cameraApprovalJSON(w, outcome.first, outcome.second.toJson());
}

// Answers 204 whether or not the key is known, so a repeated cancel does no harm.
void WiFiProvisionApprovals::cancel(http::ResponseWriter& w, http::Request& r) {
  ApprovalTokenBody body;
  if (!readCameraApproval(w, r, body, ApprovalTokenBodyBytes)) return;
  {
    std::lock_guard lock(sessions_.mutex());
    auto it = sessions_.sessions().find(body.token);
    if (it != sessions_.sessions().end()) {
      forget(it->second->password);
      sessions_.sessions().erase(it);
    }
  }
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(204);
}

void WiFiProvisionApprovals::Peer(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") return approvalFailure(w, 405, "Send a POST request.");
  PhoneBody body;
  const bool read = readCameraApproval(w, r, body, PhoneBodyBytes);
  // Declared before the check of `read`, so the password is wiped on each return below, including
  // after a body that failed partway.
  struct Forget {
    std::string& s;
    ~Forget() { forget(s); }
  } forgetBody{body.password};
  if (!read) return;
  std::lock_guard lock(sessions_.mutex());
  auto session = sessions_.pendingByToken(body.token);
  if (!session) return approvalFailure(w, 404, "This Wi-Fi QR expired or was already used.");
  const std::string_view action = approvalAction(r);
  if (action == "/v1/pair/wifi-provision/details")
    return cameraApprovalJSON(w, 200, json::Object().always("adapter", session->adapter).always("ssid", session->ssid));
  if (action == "/v1/pair/wifi-provision/approve") {
    std::string ssid(text::Trim(body.ssid));
    if (ssid.empty()) ssid = session->ssid;
    // Builds the kind of request result() will send, to validate it before the session changes. A
    // refused entry leaves the session as it was, and the phone can correct it with the same QR.
    storageadmin::Request check;
    check.wifi = storageadmin::WiFi{session->adapter, ssid, body.password};
    const bool valid = check.Valid();
    forget(check.wifi->password);
    if (!valid) return approvalFailure(w, 400, "Enter a valid Wi-Fi network name and 8–63 character password.");
    session->ssid = ssid;
    session->password = body.password;
    // Name, password and state change under one lock, so a poll that sees "approved" also finds
    // the matching credentials.
    session->state = "approved";
    return cameraApprovalJSON(w, 200, json::Object().always("approved", true).always("ssid", ssid));
  }
  if (action == "/v1/pair/wifi-provision/decline") {
    // The session stays in the map so that the dashboard's next poll can report the refusal.
    session->state = "declined";
    forget(session->password);
    return cameraApprovalJSON(w, 200, json::Object().always("declined", true));
  }
  approvalFailure(w, 404, "Unknown Wi-Fi QR action.");
}

// send stays empty; result() tests preview first and never calls it.
WiFiProvisionSettings PreviewWiFiProvisionSettings() {
  WiFiProvisionSettings settings;
  settings.fingerprint = "preview";
  settings.preview = true;
  return settings;
}

WiFiProvisionSettings ApplianceWiFiProvisionSettings(const platform::System& sys, std::string fingerprint) {
  WiFiProvisionSettings s;
  s.fingerprint = std::move(fingerprint);
  ApplianceAdminClient client;
  client.sys = &sys;
  // The lambda copies the client, but the client only points at sys, which must outlive these
  // settings.
  s.send = [client](http::ResponseWriter& w, const storageadmin::Request& req) { return sendApplianceAdmin(client, w, req); };
  return s;
}

namespace {

// The object the rows serve: the LAN side's, or in preview the services' own.
std::shared_ptr<WiFiProvisionApprovals> servedApprovals(const RouterState& s) {
  // A paired desktop's bridge dresses its requests as local ones: never here.
  if (s.options.desktopBridge) return {};
  if (s.preview) return s.services.previewWiFi;
  if (!s.pairs) return {};
  // The cast gives null when the LAN side has no such peer or one of another type.
  return std::dynamic_pointer_cast<WiFiProvisionApprovals>(s.pairs->wifiProvision);
}

}  // namespace

const RouteAccess WiFiProvisionAccess = LocalAppliance(NotLocal, approvalFailure);

const std::vector<RouteRow>& WiFiProvisionRows() {
  static const std::vector<RouteRow> rows =
      ApprovalDashboardRows<WiFiProvisionApprovals>("/api/network/wifi/qr", servedApprovals, WiFiProvisionAccess);
  return rows;
}

}  // namespace vorn::backend
