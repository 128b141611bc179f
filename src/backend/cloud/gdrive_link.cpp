/*
 * Answers the Google Drive routes by relaying a device code request or by reading and replacing
 * one small JSON file. GDriveRows() ties each route to a handler through served(), and the
 * handlers share the process's GDriveLink. Nothing is cached: load() reads the file anew and
 * save() writes it whole, both under the same mutex. Tokens enter through linkRoute() and go to
 * the file, while answers are built from fields that exclude them.
 */
#include "backend/cloud/gdrive_link.hpp"

#include "backend/core/phone_approvals.hpp"
#include "files/atomic_file.hpp"
#include "files/directories.hpp"
#include "files/read_file.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/encode.hpp"
#include "json/http_body.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"
#include "url/values.hpp"

namespace vorn::backend {
namespace {

constexpr auto DeviceCodeDeadline = std::chrono::seconds(8);

constexpr std::string_view NotConfigured =
    "Set GOOGLE_DRIVE_CLIENT_ID on the appliance to start OAuth2 device flow, or save an OAuth token directly.";
constexpr std::string_view Unreachable = "Could not reach Google OAuth2 device endpoint.";
constexpr std::string_view BadLink = "Valid Google Drive OAuth accessToken is required.";
constexpr std::string_view NotSaved = "Could not save Google Drive link.";
constexpr std::string_view NotJson = "Send the request as JSON.";
constexpr std::string_view NotLocal = "Link Google Drive from the appliance's own dashboard or the paired phone app.";

void answer(http::ResponseWriter& w, int status, const json::Object& value) { cameraApprovalJSON(w, status, value); }
// Also handed to SameOrigin() in GDriveRows(), so a refused request gets the same JSON shape as
// other errors.
void message(http::ResponseWriter& w, int status, std::string_view text) {
  answer(w, status, json::Object().always("message", text));
}

// Only accessToken is required, which linkRoute() checks after trimming; the other texts may be
// empty.
struct LinkBody {
  std::string email, accessToken, refreshToken, folderId;
  void fromJson(json::Fields& f) {
    f.get("email", email).get("accessToken", accessToken).get("refreshToken", refreshToken).get("folderId", folderId);
  }
};

std::string trimmed(std::string_view s) { return std::string(text::Trim(s)); }

// Asks Google for a device code on behalf of the app and passes the answer on. Nothing is stored:
// the app comes back with its tokens through linkRoute().
void deviceCode(const GDriveLink& link, http::ResponseWriter& w, http::Request& r) {
  const GDriveSettings& s = link.settings();
  // A missing client id is answered with 200 and configured false, so the app can tell it from a
  // failed exchange.
  if (s.clientId.empty())
    return answer(w, 200,
                  json::Object()
                      .always("configured", false)
                      .always("message", NotConfigured)
                      .always("verificationUrl", GDriveVerificationPage));
  url::Values form;
  form.set("client_id", s.clientId);
  form.set("scope", std::string(GDriveScope));
  http::ClientRequest req;
  req.method = "POST";
  req.url = s.deviceCodeEndpoint;
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.set("Accept", "application/json");
  req.body = http::RequestBody::bytes(form.encode());
  http::ClientOptions o;
  o.timeout = DeviceCodeDeadline;
  o.maxBodyBytes = GDriveAnswerLimit;
  // A longer answer is cut instead of failing the request. If the cut falls inside the object, the
  // rest no longer parses and the caller gets 502.
  o.overflow = http::Overflow::Truncate;
  o.caFile = s.caFile;
  o.connectTo = s.connectTo;
  // Not bound to the caller's connection beyond its own limit: the exchange is short.
  auto got = http::Client(o).send(r.context(), req);
  // The answer carries the flow's device code: relayed, never logged. Only JSON is relayed
  // as JSON; anything else did not come from a working device endpoint.
  if (!got || !GDriveDeviceAnswerReadable(got->body)) return message(w, 502, Unreachable);
  w.header().set("Content-Type", "application/json");
  // The answer holds a device code, which must not remain in a cache.
  w.header().set("Cache-Control", "no-store");
  // Google's own status is kept, so an error it describes in JSON reaches the app as that error
  // and not as 502.
  w.writeHeader(got->status);
  (void)w.write(got->body);
}

// Serves three routes and branches on the method. Reading is answered first because it needs no
// JSON content type; DELETE does need one, even though its body is not read.
void linkRoute(const GDriveLink& link, http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "GET" || r.method() == "HEAD") return answer(w, 200, link.load().shownJson());
  // Only the app's own JSON requests change the link: a page elsewhere cannot send these.
  if (!json::IsJsonContentType(r.header("Content-Type")))
    return message(w, 400, r.method() == "POST" ? BadLink : NotJson);
  if (r.method() == "DELETE") {
    gdriveState empty;
    (void)link.save(empty);
    return answer(w, 200, json::Object().always("disconnected", true));
  }
  // Reads one byte more than allowed so that an oversized body can be told from a full one: 16384
  // bytes pass, 16385 are refused.
  auto text = r.readAtMost(GDriveAnswerLimit + 1);
  LinkBody body;
  if (!text || text->size() > GDriveAnswerLimit ||
      !json::DecodeFirst(*text, json::NoLimit, body, json::Mode::Lenient) || trimmed(body.accessToken).empty())
    return message(w, 400, BadLink);
  // Starts from an empty state, so the request replaces the whole link. A refreshToken or folderId
  // left out is not carried over from the previous one.
  gdriveState next;
  next.connected = true;
  next.email = trimmed(body.email);
  next.accessToken = trimmed(body.accessToken);
  next.refreshToken = trimmed(body.refreshToken);
  next.folderId = trimmed(body.folderId);
  // The app is told it is connected only once the file has been written.
  if (!link.save(next)) return message(w, 503, NotSaved);
  answer(w, 200,
         json::Object().always("connected", true).whenNotEmpty("email", next.email).whenNotEmpty("folderId", next.folderId));
}

// Turns a plain function into a route handler. The handler holds its own shared pointer, so the
// link lives as long as the route; without a link the handler is empty.
template <void (*F)(const GDriveLink&, http::ResponseWriter&, http::Request&)>
http::Handler served(RouterState& s) {
  std::shared_ptr<GDriveLink> link = s.services.gdrive;
  if (!link) return {};
  return [link](http::ResponseWriter& w, http::Request& r) { F(*link, w, r); };
}

}  // namespace

json::Object gdriveState::shownJson() const {
  return json::Object()
      .always("connected", connected)
      .whenNotEmpty("email", email)
      .whenNotEmpty("folderId", folderId)
      .whenNotEmpty("updatedAt", updatedAt);
}

// The form written to disk, tokens included. A new field has to be added here and in fromJson(),
// and in shownJson() only if it may be shown.
json::Object gdriveState::toJson() const {
  return json::Object()
      .always("connected", connected)
      .whenNotEmpty("email", email)
      .whenNotEmpty("accessToken", accessToken)
      .whenNotEmpty("refreshToken", refreshToken)
      .whenNotEmpty("folderId", folderId)
      .whenNotEmpty("updatedAt", updatedAt);
}

void gdriveState::fromJson(json::Fields& f) {
  f.get("connected", connected)
      .get("email", email)
      .get("accessToken", accessToken)
      .get("refreshToken", refreshToken)
      .get("folderId", folderId)
      .get("updatedAt", updatedAt);
}

GDriveLink::GDriveLink(GDriveSettings settings) : s_(std::move(settings)) {}

// With no state directory this would name a file in the root directory, which is why loadLocked()
// and save() test for that first.
std::string GDriveLink::statePath() const { return s_.stateDirectory + "/" + std::string(GDriveStateFile); }

gdriveState GDriveLink::load() const {
  std::lock_guard lock(mu_);
  return loadLocked();
}

// The caller holds mu_, which is not recursive, so this must not lock it again.
gdriveState GDriveLink::loadLocked() const {
  gdriveState state;
  if (s_.stateDirectory.empty()) return state;
  auto data = files::ReadFile(statePath(), 64 * 1024);
  // Returns a fresh object instead of state, which a failed decode may have filled in part.
  if (!data || !json::DecodeFirst(*data, json::NoLimit, state, json::Mode::Lenient)) return gdriveState{};
  return state;
}

// The caller's object gets the new updatedAt even when a later step fails. With no state directory
// it is left as it was.
Status GDriveLink::save(gdriveState& state) const {
  std::lock_guard lock(mu_);
  if (s_.stateDirectory.empty()) return Error("save Google Drive link: no state directory");
  state.updatedAt = timefmt::FormatRFC3339(s_.sys->now());
  if (Status made = files::MakeDirectory(s_.stateDirectory, 0755, true); !made) return made;
  files::WriteOptions o;
  // Only the owner may read the file, since it holds both tokens.
  o.mode = 0600;
  // Gives temporary files names starting with .gdrive-backup.json- in the same directory.
  o.tempPrefix = "." + std::string(GDriveStateFile) + "-";
  return files::WriteReplacing(statePath(), json::EncodeIndented(state.toJson().value()) + "\n", o);
}

// An array or a bare string is valid JSON but still gives false. For deviceCode() the cut changes
// nothing, as its client stops at the same limit.
bool GDriveDeviceAnswerReadable(std::string_view body) {
  if (body.size() > GDriveAnswerLimit) body = body.substr(0, GDriveAnswerLimit);
  auto v = json::Parse(body);
  return v && v->is_object();
}

// The three rows that change something or start the flow carry the access rule; GET names none,
// and its answer leaves out the tokens.
std::vector<RouteRow> GDriveRows() {
  // The app on a paired phone drives the flow; the loopback page may too, from its own origin.
  const RouteAccess changing = SameOrigin(NotLocal, message, PhoneRole);
  return {
      {RouteScope::Both, "POST /api/gdrive/device-code", served<deviceCode>, changing},
      {RouteScope::Both, "GET /api/gdrive", served<linkRoute>},
      {RouteScope::Both, "POST /api/gdrive", served<linkRoute>, changing},
      {RouteScope::Both, "DELETE /api/gdrive", served<linkRoute>, changing},
  };
}

}  // namespace vorn::backend
