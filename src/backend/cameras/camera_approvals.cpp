/*
 * Takes a camera change from the dashboard, lets a paired phone decide on it, and hands the
 * approved request to the helper. An offer stores a session under a key that the dashboard polls
 * with, while the QR carries a second token that the phone presents. The phone's answer only sets
 * the session's state or drops its work; a dashboard poll with apply set takes the work out and
 * starts it, moving the state from "approved" to "running" and then "done". The sessions' mutex
 * guards those moves and is released before a plain camera request goes to the helper.
 */
#include "backend/cameras/camera_approvals.hpp"

#include "backend/cameras/bound_devices.hpp"
#include "backend/core/local_admin.hpp"
#include "backend/cameras/smart_setup.hpp"
#include "url/url.hpp"

namespace vorn::backend {
namespace {

const char* const NotLocal = "Open Cameras on the local appliance.";
const char* const Expired = "The approval QR expired. Request a new one.";

// The camera is optional so that start can tell a body without one from a camera with blank
// fields, and answer 400 before dereferencing it.
struct StartBody {
  std::optional<storageadmin::Camera> camera;
  void fromJson(json::Fields& f) { f.get("camera", camera); }
};

// With apply false a poll only learns the state; an approved change waits in the session until a
// poll sends apply true.
struct PollBody {
  std::string token;
  bool apply = false;
  void fromJson(json::Fields& f) { f.get("token", token).get("apply", apply); }
};

// Host and port only: the RTSP address may carry the camera's login.
std::string hostAndPort(const std::string& rtsp) {
  if (rtsp.empty()) return "";
  auto u = url::Parse(rtsp);
  return u ? u->host : "";
}

// Turns a member function of CameraApprovals into a route row. The factory returns an empty
// handler when pairing is absent or its approval peer is of another type.
template <class F>
void asRow(std::vector<RouteRow>& rows, const char* pattern, F method) {
  rows.push_back(RouteRow{RouteScope::Both, pattern, [method](RouterState& s) -> http::Handler {
                            // A paired desktop's bridge dresses its requests as local ones: never here.
                            if (!s.pairs || s.options.desktopBridge) return {};
                            auto approvals = std::dynamic_pointer_cast<CameraApprovals>(s.pairs->cameraApproval);
                            if (!approvals) return {};
                            // The handler captures the shared pointer, so the approvals object
                            // lives at least as long as a route that may call it.
                            return [approvals, method](http::ResponseWriter& w, http::Request& r) { ((*approvals).*method)(w, r); };
                          }, CameraApprovalAccess});
}

}  // namespace

// notInstalled is an optional, so "not being changed" stays distinct from an explicit false.
json::Object cameraApprovalDetails::toJson() const {
  return json::Object()
      .always("camera", camera)
      .always("address", address)
      .always("editSource", editSource)
      .whenTrue("editInstallation", editInstallation)
      .whenPresent("notInstalled", notInstalled);
}

// sessions_ is built from s_.time, so s_ must be declared before sessions_ in the class; the order
// of this list does not decide it.
CameraApprovals::CameraApprovals(CameraApprovalSettings settings)
    : s_(std::move(settings)), sessions_(CameraApprovalKind, s_.time) {}

void CameraApprovals::start(http::ResponseWriter& w, http::Request& r) {
  StartBody body;
  if (!readCameraApproval(w, r, body, static_cast<std::int64_t>(storageadmin::MaxRequestBytes))) return;
  if (!body.camera) return approvalFailure(w, 400, "Check the camera ID, RTSP URL and recording settings.");
  startApproval(w, *body.camera, ApprovalOwner());
}

// start, result and cancel all pass a default ApprovalOwner, so these routes reach only sessions
// that were begun with that same owner.
void CameraApprovals::result(http::ResponseWriter& w, http::Request& r) {
  pollApproval(w, r, ApprovalOwner());
}

void CameraApprovals::cancel(http::ResponseWriter& w, http::Request& r) {
  cancelApproval(w, r, ApprovalOwner());
}

// Checks the whole helper request before creating a session, so a bad camera never reaches the
// phone.
void CameraApprovals::startApproval(http::ResponseWriter& w, const storageadmin::Camera& camera, const ApprovalOwner& owner) {
  storageadmin::Request request;
  request.camera = camera;
  // Set ahead of the phone's answer because it is part of the stored request; pollApproval
  // releases that request only once the state is "approved".
  request.phoneApproved = true;
  if (!request.Valid()) return approvalFailure(w, 400, "Check the camera ID, RTSP URL and recording settings.");
  auto session = std::make_shared<Session>();
  session->owner = owner;
  session->token = newCameraApprovalToken();
  session->details = {camera.name, hostAndPort(camera.rtsp), camera.editSource, camera.editInstallation, camera.notInstalled};
  session->request = std::move(request);
  session->until = sessions_.now() + CameraApprovalKind.lifetime;
  offerApproval(w, std::move(session));
}

// The key goes back to the dashboard for polling and cancelling, and session->token goes into the
// QR. The image is made before the session is stored, so a failed QR leaves nothing behind to
// expire.
void CameraApprovals::offerApproval(http::ResponseWriter& w, std::shared_ptr<Session> session) {
  std::string key = newCameraApprovalToken();
  auto png = approvalQRCode(CameraApprovalKind.word, s_.fingerprint, session->token);
  if (!png) return approvalFailure(w, 503, "Vorn OS could not create the approval QR.");
  if (!sessions_.offer(key, session)) return approvalFailure(w, 503, "Camera approval is busy. Try again shortly.");
  cameraApprovalJSON(w, 201, approvalStartAnswer(key, *png, CameraApprovalKind));
}

void CameraApprovals::Peer(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") return approvalFailure(w, 405, "Send a camera approval request.");
  ApprovalTokenBody body;
  if (!readCameraApproval(w, r, body, ApprovalTokenBodyBytes)) return;
  // Held through the whole action, so an approval or a refusal cannot interleave with a poll or a
  // cancel that is changing the same session.
  std::lock_guard lock(sessions_.mutex());
  auto session = sessions_.pendingByToken(body.token);
  if (!session) return approvalFailure(w, 404, "This approval QR has expired or already been used.");
  const std::string_view action = approvalAction(r);
  if (action == "/v1/pair/camera-approval/approve") {
    // Approving sends nothing: the request stays in place for the dashboard's next applying poll.
    session->state = "approved";
    return cameraApprovalJSON(w, 200, json::Object().always("approved", true));
  }
  if (action == "/v1/pair/camera-approval/decline") {
    session->state = "declined";
    // Both kinds of work are dropped, and with them any camera login they hold, but the session
    // stays so that a poll can report the refusal.
    session->request.reset();
    session->onboarding.reset();
    return cameraApprovalJSON(w, 200, json::Object().always("declined", true));
  }
  if (action == "/v1/pair/camera-approval/details") return cameraApprovalJSON(w, 200, session->details.toJson());
  approvalFailure(w, 404, "Unknown camera approval action.");
}

// Answers according to the session's state, and is the step that starts approved work. Onboarding
// goes to a background job and gets 202 at once; a plain request is sent within this call, which
// answers with its outcome.
void CameraApprovals::pollApproval(http::ResponseWriter& w, http::Request& r, const ApprovalOwner& owner) {
  PollBody body;
  if (!readCameraApproval(w, r, body, ApprovalTokenBodyBytes)) return;
  std::shared_ptr<Session> session;
  storageadmin::Request request;
  {
    std::lock_guard lock(sessions_.mutex());
    session = sessions_.live(body.token);
    // An unknown key, an expired session and another owner's session get the same answer, so a
    // caller cannot tell them apart.
    if (!session || session->owner != owner) return approvalFailure(w, 410, Expired);
    if (session->state == "done") return cameraApprovalJSON(w, session->status, session->result.toJson());
    if (session->state == "declined") return approvalFailure(w, 403, "Camera setup was declined on the phone.");
    if (session->state == "approved" && body.apply && session->onboarding) {
      // Moving the pointer out leaves it empty, and the state changes under the same lock, so a
      // second poll cannot start the job again.
      auto job = std::move(session->onboarding);
      session->state = "running";
      session->result.message = "Connecting camera channels\u2026";
      session->until = sessions_.now() + OnboardingRunningLife;
      runOnboarding(body.token, session, std::move(job));
      return cameraApprovalJSON(w, 202, json::Object().always("state", "running").always("message", session->result.message));
    }
    // A state other than "approved" is reported with its message; an approved session polled
    // without apply gets the state alone.
    if (session->state != "approved" || !body.apply || !session->request) {
      json::Object waiting;
      if (session->state != "approved") waiting.always("message", session->result.message);
      return cameraApprovalJSON(w, 202, waiting.always("state", session->state));
    }
    // Taken out under the lock: a second poll finds "running" and nothing to send.
    request = std::move(*session->request);
    // A moved-from optional still counts as holding a value, so only this reset makes the later
    // check for a request fail.
    session->request.reset();
    session->state = "running";
    session->until = sessions_.now() + CameraApprovalKind.lifetime;
  }
  AdminOutcome outcome = s_.send ? s_.send(w, request)
                                 : AdminOutcome{503, storageadmin::Result{{}, {}, "Appliance administration is unavailable.", false, false}};
  {
    // The lock was free during the helper's exchange. The local shared pointer keeps the session
    // valid here even if the map has let it go meanwhile.
    std::lock_guard lock(sessions_.mutex());
    session->state = "done";
    session->status = outcome.first;
    session->result = outcome.second;
  }
  // The finished session stays for one more lifetime, so a repeated poll reads the stored outcome.
  sessions_.removeLater(body.token, session, CameraApprovalKind.lifetime, /*evenWhenFinished=*/true);
  cameraApprovalJSON(w, outcome.first, outcome.second.toJson());
}

// An unknown key also answers "cancelled", so repeating a cancel is harmless. An approved session
// can still be cancelled until a poll has set it running.
void CameraApprovals::cancelApproval(http::ResponseWriter& w, http::Request& r, const ApprovalOwner& owner) {
  ApprovalTokenBody body;
  if (!readCameraApproval(w, r, body, ApprovalTokenBodyBytes)) return;
  std::lock_guard lock(sessions_.mutex());
  auto& map = sessions_.sessions();
  auto it = map.find(body.token);
  if (it != map.end()) {
    if (it->second->owner != owner) return approvalFailure(w, 404, "Camera approval unavailable.");
    if (it->second->state == "running" || it->second->state == "done")
      return approvalFailure(w, 409, "Camera setup has started. Check Live View for the result.");
    map.erase(it);
  }
  cameraApprovalJSON(w, 200, json::Object().always("cancelled", true));
}

// The settings keep plain pointers to sys and to the scan cache, so both must outlive whatever
// uses the settings. The two helper functions each hold their own copy of the client.
CameraApprovalSettings ApplianceCameraApprovalSettings(const platform::System& sys, const Services& services,
                                                      std::string fingerprint, std::string stateDirectory) {
  CameraApprovalSettings s;
  s.fingerprint = std::move(fingerprint);
  s.sys = &sys;
  s.stateDirectory = std::move(stateDirectory);
  s.nearby = services.nearby.get();
  s.setupSlots = services.setupSlots;
  s.onboardingSlots = services.onboardingSlots;
  ApplianceAdminClient client;
  client.sys = &sys;
  s.send = [client](http::ResponseWriter& w, const storageadmin::Request& req) { return sendApplianceAdmin(client, w, req); };
  s.execute = [client](const storageadmin::Request& req) { return executeApplianceAdmin(client, req); };
  // The directory is copied out of s because this function is called long after the local s is
  // gone.
  s.rememberConnectedDevice = [dir = s.stateDirectory, store = services.boundStore](const discovery::Camera& device) {
    return rememberConnectedDevice(*store, dir, device);
  };
  return s;
}

const RouteAccess CameraApprovalAccess = LocalAppliance(NotLocal, approvalFailure);

const std::vector<RouteRow>& CameraApprovalRows() {
  // Built once, at the first call; every caller shares a reference to the same rows.
  static const std::vector<RouteRow> rows = [] {
    std::vector<RouteRow> out;
    asRow(out, "POST /api/cameras/phone-approval", &CameraApprovals::start);
    asRow(out, "POST /api/cameras/phone-approval/result", &CameraApprovals::result);
    asRow(out, "DELETE /api/cameras/phone-approval", &CameraApprovals::cancel);
    asRow(out, "POST /api/cameras/smart-setup", &CameraApprovals::localSmartSetup);
    return out;
  }();
  return rows;
}

}  // namespace vorn::backend
