/*
 * Carries an erase of the recordings from request to result: `start` opens a session and gives the
 * dashboard a QR code, `Peer` lets the phone turn that session from pending to approved or
 * declined, and the dashboard's next `result` poll runs the erase or reports the refusal. Both
 * sides work on one session table, and its mutex covers the state changes, so a session moves
 * through pending, approved, running and done in that order. The functions after the class fill
 * its settings for preview or a real appliance and build the dashboard's routes.
 */
#include "backend/storage/storage_clear_approvals.hpp"

#include "backend/core/local_admin.hpp"
#include "json/fields.hpp"

namespace vorn::backend {
namespace {

const char* const NotLocal = "Open Storage on the local appliance.";

}  // namespace

// `sessions_` takes its clock from `s_.time`, which works because `s_` is declared first and is
// therefore initialised first. Swapping the two members would read an unbuilt object.
StorageClearApprovals::StorageClearApprovals(StorageClearSettings settings)
    : s_(std::move(settings)), sessions_(StorageApprovalKind, s_.time) {}

// Sets the approval flag without looking at a session, so the caller must have seen "approved"
// first, as `result` does under the lock.
storageadmin::Request StorageClearApprovals::clearRequest() {
  storageadmin::Request req;
  req.phoneApproved = true;
  req.clearRecordings = true;
  return req;
}

// Preview settings leave the callback empty, and calling an empty `std::function` throws, hence
// the test.
void StorageClearApprovals::audit(std::string_view actor, std::string_view action, const AuditDetails& details) {
  if (s_.audit) s_.audit(actor, action, details);
}

void StorageClearApprovals::start(http::ResponseWriter& w, http::Request& r) {
  if (!s_.preview) {
    if (!s_.store)
      return approvalFailure(w, 403, "Link an Korvel Vorn mobile phone first. Clearing recordings always requires mobile approval.");
    auto phone = s_.store->HasPhone();
    // A failed lookup is kept apart from "no phone": the first answers 503 and may pass, the
    // second 403 until a phone is paired.
    if (!phone) return approvalFailure(w, 503, "Unable to verify paired mobile phones.");
    if (!*phone)
      return approvalFailure(w, 403,
                             "No linked phone is paired. Pair Korvel Vorn on a phone first—clearing or formatting "
                             "recordings is blocked without mobile approval.");
  }
  // Two separate tokens: the key goes back to the dashboard for polling, while `session->token`
  // travels in the QR code and the pending list and is what the phone sends to decide.
  std::string key = newCameraApprovalToken();
  auto session = std::make_shared<Session>();
  session->token = newCameraApprovalToken();
  // The QR code comes before `offer`, so a failure here leaves no session behind to block the next
  // request.
  auto png = approvalQRCode(StorageApprovalKind.word, s_.fingerprint, session->token);
  if (!png) return approvalFailure(w, 503, "Vorn OS could not generate the approval QR.");
  session->until = sessions_.now() + StorageApprovalKind.lifetime;
  if (!sessions_.offer(key, session)) return approvalFailure(w, 503, "Another recording format approval is already pending.");
  audit("local-ui", "storage_clear_requested", {{"summary", std::string(StorageClearSummary)}});
  cameraApprovalJSON(w, 201, approvalStartAnswer(key, *png, StorageApprovalKind).always("summary", StorageClearSummary));
}

void StorageClearApprovals::result(http::ResponseWriter& w, http::Request& r) {
  ApprovalTokenBody body;
  if (!readCameraApproval(w, r, body, ApprovalTokenBodyBytes)) return;
  // Held outside the locked block so the session stays alive during the erase, even if the table
  // drops it meanwhile.
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(sessions_.mutex());
    session = sessions_.live(body.token);
    if (!session) return approvalFailure(w, 410, "Mobile approval expired. Request again.");
    // A repeated poll gets the stored answer, so a dashboard that lost the first reply can ask
    // again without a second erase.
    if (session->state == "done") return cameraApprovalJSON(w, session->status, session->result.toJson());
    if (session->state == "declined")
      return approvalFailure(w, 403, "Recording format was declined on the linked mobile phone.");
    if (session->state != "approved") return cameraApprovalJSON(w, 202, json::Object().always("state", session->state));
    // Only this poll runs the clear: the others now see "running".
    session->state = "running";
    // Restarts the expiry, so an approval given in the last seconds does not lapse in mid-run.
    // With the default write deadline of 45 seconds this leaves 15 to spare.
    session->until = sessions_.now() + std::chrono::seconds(60);
  }
  // The erase runs without the mutex; holding it would stall the phone's routes and other polls
  // until the helper answered.
  AdminOutcome outcome;
  if (s_.preview) {
    outcome = {200, storageadmin::Result{{}, {}, "Local preview: recordings cleared after phone approval.", true, false}};
  } else {
    // The helper may take up to its exchange limit; the answer must outlive the server's write time-out.
    (void)w.extendWriteDeadline(s_.writeDeadline);
    outcome = s_.executor ? s_.executor(clearRequest())
                          : AdminOutcome{503, storageadmin::Result{{}, {}, "Appliance administration is unavailable.", false, false}};
  }
  audit("mobile-approved", "storage_clear_executed", {{"message", outcome.second.message}, {"ok", outcome.second.ok}});
  {
    // State, status and result change under one lock, so a poll that sees "done" also finds the
    // answer that belongs to it.
    std::lock_guard lock(sessions_.mutex());
    session->state = "done";
    session->status = outcome.first;
    session->result = outcome.second;
  }
  cameraApprovalJSON(w, outcome.first, outcome.second.toJson());
}

void StorageClearApprovals::cancel(http::ResponseWriter& w, http::Request& r) {
  CancelApprovalSession(sessions_, w, r);
}

// Looks up pending sessions alone, so the first decision is final: a second approve or decline
// with the same token gets 404. The lock is held to the end, making lookup and decision one step
// against a concurrent poll.
void StorageClearApprovals::Peer(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") return approvalFailure(w, 405, "Send a POST request.");
  ApprovalTokenBody body;
  if (!readCameraApproval(w, r, body, ApprovalTokenBodyBytes)) return;
  std::lock_guard lock(sessions_.mutex());
  auto session = sessions_.pendingByToken(body.token);
  if (!session) return approvalFailure(w, 404, "This storage format approval has expired or already been used.");
  const std::string_view action = approvalAction(r);
  const AuditDetails summary{{"summary", std::string(StorageClearSummary)}};
  if (action == "/v1/pair/storage-approval/approve") {
    session->state = "approved";
    audit("linked-phone", "storage_clear_approved", summary);
    return cameraApprovalJSON(w, 200, json::Object().always("approved", true));
  }
  if (action == "/v1/pair/storage-approval/decline") {
    session->state = "declined";
    audit("linked-phone", "storage_clear_declined", summary);
    return cameraApprovalJSON(w, 200, json::Object().always("declined", true));
  }
  // Leaves the state pending, so a phone can show the summary and still decide afterwards.
  if (action == "/v1/pair/storage-approval/details")
    return cameraApprovalJSON(w, 200, json::Object().always("summary", StorageClearSummary));
  approvalFailure(w, 404, "Unknown storage approval action.");
}

void StorageClearApprovals::Pending(http::ResponseWriter& w, http::Request&) {
  std::vector<json::Object> pending;
  {
    std::lock_guard lock(sessions_.mutex());
    const auto now = sessions_.now();
    for (const auto& [key, s] : sessions_.sessions()) {
      // Expired sessions may still be in the table; one whose deadline equals `now` already counts
      // as expired.
      if (s->state != "pending" || s->until <= now) continue;
      // Rounds down: 59.9 seconds left is sent as 59, and a session in its last second as 0.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(s->until - now).count();
      pending.push_back(json::Object()
                            .always("token", s->token)
                            .always("fingerprint", s_.fingerprint)
                            .always("summary", StorageClearSummary)
                            .always("expiresIn", static_cast<std::int64_t>(left)));
    }
  }
  cameraApprovalJSON(w, 200, json::Object().always("pending", pending));
}

StorageClearSettings PreviewStorageClearSettings() {
  StorageClearSettings settings;
  settings.fingerprint = "preview";
  settings.preview = true;
  return settings;
}

// The executor's copy of `client` keeps a pointer to `sys`, so `sys` must outlive these settings.
// The audit callback shares ownership of `vault` and dereferences it, so it must not be null.
StorageClearSettings ApplianceStorageClearSettings(const platform::System& sys, std::string fingerprint,
                                                  std::shared_ptr<pairing::Store> store,
                                                  std::shared_ptr<ForensicVault> vault) {
  StorageClearSettings s;
  s.fingerprint = std::move(fingerprint);
  s.store = std::move(store);
  ApplianceAdminClient client;
  client.sys = &sys;
  s.writeDeadline = client.writeDeadline;
  s.executor = [client](const storageadmin::Request& req) { return executeApplianceAdmin(client, req); };
  s.audit = [vault = std::move(vault)](std::string_view actor, std::string_view action, const AuditDetails& details) {
    (void)recordAuditEvent(*vault, actor, RoleAdmin, action, "recordings", details);
  };
  return s;
}

namespace {

// The object the rows serve: the LAN side's, or in preview without it the services' own.
std::shared_ptr<StorageClearApprovals> servedApprovals(const RouterState& s) {
  // A paired desktop's bridge dresses its requests as local ones: never here.
  if (s.options.desktopBridge) return {};
  // The LAN side's object wins even in preview, so dashboard and phone share one session table.
  // The cast gives null if that object is of another kind.
  if (s.pairs) return std::dynamic_pointer_cast<StorageClearApprovals>(s.pairs->storageApproval);
  if (!s.preview) return {};
  return s.services.previewStorageClear;
}

}  // namespace

const RouteAccess StorageClearAccess = LocalAppliance(NotLocal, approvalFailure);

// Built on the first call, which must come after `StorageClearAccess` is initialised, so not from
// another file's static initialiser.
const std::vector<RouteRow>& StorageClearRows() {
  static const std::vector<RouteRow> rows =
      ApprovalDashboardRows<StorageClearApprovals>("/api/storage/recordings/clear-approval", servedApprovals, StorageClearAccess);
  return rows;
}

}  // namespace vorn::backend
