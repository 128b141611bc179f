/*
 * Runs one approval session from QR to linked account. start() creates a session, the dashboard
 * polls result() and the phone works through Peer(); both sides meet in the same Session object
 * under the lock of sessions_. A session leaves its pending state by becoming done in allocate()
 * or declined in either of them, and result() then reports the stored outcome. The route rows at
 * the end find the object to serve and bind the current cloud link to it before the request is
 * handled.
 */
#include "backend/cloud/cloud_storage_qr.hpp"

#include "backend/cloud/vorn_cloud.hpp"
#include "cloudservice/service.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/fields.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

constexpr std::int64_t PhoneBodyBytes = 2048;

const char* const NotLocal = "Open Storage on the local appliance.";
const char* const NoSubscription =
    "You don't have an active Cloud Storage subscription. Please subscribe to a Cloud Storage plan first.";

struct PhoneBody {
  std::string token;
  std::string code;
  std::string reason;
  std::string message;
  void fromJson(json::Fields& f) { f.get("token", token).get("code", code).get("reason", reason).get("message", message); }
};

}  // namespace

// s_ is declared before sessions_, so the clock is read from the stored settings after the
// parameter has been moved from.
CloudStorageQRApprovals::CloudStorageQRApprovals(CloudStorageQRSettings settings)
    : s_(std::move(settings)), sessions_(CloudStorageKind, s_.time) {}

// cloud_ shares the sessions' lock because Peer() copies it while holding that lock.
void CloudStorageQRApprovals::SetCloud(std::shared_ptr<vornCloud> link) {
  std::lock_guard lock(sessions_.mutex());
  cloud_ = std::move(link);
}

void CloudStorageQRApprovals::start(http::ResponseWriter& w, http::Request&) {
  // Two separate tokens: key goes back to the dashboard for polling, session->token goes into the
  // QR for the phone. Neither side's answer contains the other's token.
  const std::string key = newCameraApprovalToken();
  auto session = std::make_shared<Session>();
  session->token = newCameraApprovalToken();
  auto png = approvalQRCode(CloudStorageKind.word, s_.fingerprint, session->token);
  if (!png) return approvalFailure(w, 503, "Could not generate Cloud Storage QR.");
  // The lifetime of 180 seconds starts once the QR has been drawn, and must be set before offer()
  // makes the session visible to other requests.
  session->until = sessions_.now() + CloudStorageKind.lifetime;
  if (!sessions_.offer(key, session)) return approvalFailure(w, 503, "Too many pending Cloud Storage sessions.");
  cameraApprovalJSON(w, 201, approvalStartAnswer(key, *png, CloudStorageKind));
}

// Answers 202 while the phone has not decided, 410 once the session is gone. Polling changes
// nothing here, so a repeated poll of a done session gets the same stored answer.
void CloudStorageQRApprovals::result(http::ResponseWriter& w, http::Request& r) {
  ApprovalTokenBody body;
  if (!readCameraApproval(w, r, body, ApprovalTokenBodyBytes)) return;
  std::lock_guard lock(sessions_.mutex());
  auto session = sessions_.live(body.token);
  if (!session) return approvalFailure(w, 410, "Cloud Storage QR expired. Generate a new QR.");
  if (session->state == "done") return cameraApprovalJSON(w, session->status, session->answer);
  // A rejection without a reason or with a blank message is stored as 402 with an empty errMsg,
  // and NoSubscription is shown in its place. The view into errMsg stays valid because the lock is
  // held until the answer is written.
  if (session->state == "declined")
    return approvalFailure(w, session->status ? session->status : 402,
                           session->errMsg.empty() ? std::string_view(NoSubscription) : session->errMsg);
  cameraApprovalJSON(w, 202, json::Object().always("state", "pending"));
}

void CloudStorageQRApprovals::cancel(http::ResponseWriter& w, http::Request& r) {
  CancelApprovalSession(sessions_, w, r);
}

void CloudStorageQRApprovals::Peer(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") return approvalFailure(w, 405, "Send a POST request.");
  PhoneBody body;
  if (!readCameraApproval(w, r, body, PhoneBodyBytes)) return;
  // A unique_lock, since the allocate branch has to release it early. The body is read before this
  // point, so a slow phone does not hold up the dashboard's polls.
  std::unique_lock lock(sessions_.mutex());
  // The token is checked before the action, so a finished session answers the expired message even
  // for an unknown action.
  auto session = sessions_.pendingByToken(body.token);
  if (!session) return approvalFailure(w, 404, "This Cloud Storage QR expired or was already used.");
  const std::string_view action = approvalAction(r);
  // Only reads settings: the session stays pending and the phone may ask again.
  if (action == "/v1/pair/cloud-storage/details") {
    const std::string base = "https://" + s_.cloudHost;
    return cameraApprovalJSON(w, 200,
                              json::Object()
                                  .always("allocateUrl", base + std::string(cloudservice::BasePath) + "mobile-allocate")
                                  .always("fingerprint", s_.fingerprint)
                                  .always("subscribeUrl", base + "/dashboard/vorn-os"));
  }
  // Ends the session. Cancelling on the phone gives 403 with a fixed text; another reason gives
  // 402 with the phone's own message, trimmed.
  if (action == "/v1/pair/cloud-storage/reject") {
    session->state = "declined";
    if (body.reason == "cancelled") {
      session->status = 403;
      session->errMsg = "Cloud storage allocation was cancelled on the phone.";
    } else {
      session->status = 402;
      session->errMsg = std::string(text::Trim(body.message));
    }
    return cameraApprovalJSON(w, 200, json::Object().always("rejected", true));
  }
  if (action == "/v1/pair/cloud-storage/allocate") {
    // The copy keeps the link alive during the call below, even if SetCloud() replaces cloud_ once
    // the lock is released.
    std::shared_ptr<vornCloud> link = cloud_;
    if (!link) return approvalFailure(w, 503, "Cloud storage service unavailable on this appliance.");
    // Linking waits on the cloud service (up to 8 s): never under the sessions' lock.
    lock.unlock();
    return allocate(w, session, *link, text::Trim(body.code));
  }
  approvalFailure(w, 404, "Unknown cloud storage action.");
}

// Called without the sessions' lock. The shared pointer keeps the session valid if it is cancelled
// or expires while the link is being made.
void CloudStorageQRApprovals::allocate(http::ResponseWriter& w, const std::shared_ptr<Session>& session,
                                       vornCloud& link, std::string_view code) {
  // Its own deadline: a phone that hangs up does not cut the link short.
  vornCloud::LinkOutcome outcome = link.linkWithCode(tasks::Context(), code);
  std::lock_guard lock(sessions_.mutex());
  // An empty message means success. Of the failures only 402 declines the session; after another
  // one, such as 503, it stays pending and the phone can try again until it expires.
  if (!outcome.message.empty()) {
    if (outcome.status == 402) {
      session->state = "declined";
      session->status = 402;
      session->errMsg = outcome.message;
    }
    return approvalFailure(w, outcome.status, outcome.message);
  }
  // Stored before answering the phone, so that the dashboard's next poll receives the same object.
  session->state = "done";
  session->status = 200;
  session->answer = json::Object()
                        .always("licenseId", outcome.licenseId)
                        .always("message", "Cloud Storage subscribed plan allocated and backup enabled.")
                        .always("ok", true);
  cameraApprovalJSON(w, 200, session->answer);
}

CloudStorageQRSettings ApplianceCloudStorageQRSettings(std::string fingerprint, std::string cloudHost) {
  CloudStorageQRSettings s;
  s.fingerprint = std::move(fingerprint);
  s.cloudHost = cloudHost.empty() ? std::string(cloudservice::DefaultHost) : std::move(cloudHost);
  return s;
}

CloudStorageQRSettings PreviewCloudStorageQRSettings() { return ApplianceCloudStorageQRSettings("preview", ""); }

namespace {

// The object the rows serve: the LAN side's, bound to the process's link; in preview mode
// the services' own, which never has one.
std::shared_ptr<CloudStorageQRApprovals> servedApprovals(RouterState& s) {
  // A paired desktop's bridge dresses its requests as local ones: never here.
  if (s.options.desktopBridge) return {};
  if (s.preview) return s.services.previewCloudStorage;
  if (!s.pairs) return {};
  auto approvals = std::dynamic_pointer_cast<CloudStorageQRApprovals>(s.pairs->cloudStorage);
  // Runs for each request, so a link created after startup is picked up. When there is none yet,
  // an earlier binding is left in place.
  if (approvals)
    if (auto link = CloudLinkFor(s)) approvals->SetCloud(std::move(link));
  return approvals;
}

}  // namespace

const RouteAccess CloudStorageQRAccess = LocalAppliance(NotLocal, approvalFailure);

// The rows are built on the first call and copy in CloudStorageQRAccess, so that call must not
// come before this unit's globals are initialised.
const std::vector<RouteRow>& CloudStorageQRRows() {
  static const std::vector<RouteRow> rows =
      ApprovalDashboardRows<CloudStorageQRApprovals>("/api/storage/cloud/qr-session", servedApprovals, CloudStorageQRAccess);
  return rows;
}

}  // namespace vorn::backend
