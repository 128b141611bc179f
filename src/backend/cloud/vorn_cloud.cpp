/*
 * Links the appliance to its cloud account and answers the dashboard about it. A POST to handle
 * carries either a setup code, which goes through linkWithCode, or the backup switch; both build a
 * complete new vornCloudState and pass it to saveLocked, which writes the file before memory
 * changes. The lock mu_ is taken before the new state is derived from the old one, so two changes
 * cannot overwrite each other. Routers get the link from the slot through CloudLinkFor, while the
 * phone's license route reads the state file directly.
 */
#include "backend/cloud/vorn_cloud.hpp"

#include "backend/cloud/cloud_backups.hpp"
#include "backend/core/local_settings.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "files/read_file.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/http_body.hpp"
#include "json/read.hpp"
#include "pairing/routes.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

constexpr auto LinkDeadline = std::chrono::seconds(8);
constexpr std::size_t StateFileLimit = 64 * 1024;
constexpr std::int64_t BodyLimit = 1024;

constexpr std::string_view NoLink = "Cloud storage is available on an installed Vorn appliance.";
constexpr std::string_view NotLocal = "Open Storage on the local Vorn appliance.";
constexpr std::string_view BadBody = "Enter a setup code or select whether to back up recordings.";
constexpr std::string_view BadCode = "Enter the setup code from your Vorn OS license.";
constexpr std::string_view EnrollFailed = "Could not link Vorn Cloud. Check the code and internet connection.";
constexpr std::string_view NoPlan =
    "You haven't subscribed to any Cloud Storage plan yet. Please subscribe to a Cloud Storage plan first.";
constexpr std::string_view LinkSaveFailed =
    "Could not save the license locally. Generate a reconnection code and try again.";
constexpr std::string_view NotLinked = "Link an Vorn OS license first.";
constexpr std::string_view SwitchSaveFailed = "Could not save the cloud backup setting.";

void answerError(http::ResponseWriter& w, int status, std::string_view message) {
  http::WriteJson(w, status, json::Object().always("error", message).line());
}

void refuseJson(http::ResponseWriter& w, int status, std::string_view sentence) { answerError(w, status, sentence); }

// Exactly 43 characters of the URL-safe Base64 alphabet, the shape newToken gives 32 bytes: 256
// bits at 6 per character, rounded up, without padding.
bool setupCode(std::string_view code) {
  if (code.size() != 43) return false;
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::string newToken() { return crypto::Base64RawUrlEncode(crypto::RandomBytes(32)); }

// Optional fields let handle tell an absent key from an empty code or a false switch.
struct ChangeBody {
  std::optional<std::string> code;
  std::optional<bool> enabled;
  void fromJson(json::Fields& f) { f.get("code", code).get("enabled", enabled); }
};

http::Handler cloudRoute(RouterState& s) {
  // The link is looked up once, when the route is built, so a route built without one answers 503
  // for as long as it exists.
  return [link = CloudLinkFor(s)](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    if (!link) return answerError(w, 503, NoLink);
    link->handle(w, r);
  };
}

}  // namespace

std::shared_ptr<vornCloud> CloudLinkFor(RouterState& s) {
  if (s.preview || !s.pairs || !s.options.cloud) return nullptr;
  return s.options.cloud->newVornCloud(s.options.stateDirectory, s.pairs->fingerprint);
}

json::Object vornCloudState::toJson() const {
  return json::Object().always("license", license).always("token", token).always("enabled", enabled).always("since", since);
}

json::Object vornCloudStatus::toJson() const {
  return json::Object()
      .whenNotEmpty("licenseId", licenseId)
      .whenNotEmpty("name", name)
      .always("available", available)
      .always("active", active)
      .always("enabled", enabled)
      .always("uploadMbps", uploadMbps)
      .whenNotEmpty("quotaBytes", quotaBytes)
      .whenNotEmpty("message", message);
}

// Leaves enabled at false, because the account does not know the local switch; handle fills it
// from state_.
vornCloudStatus vornCloudStatus::from(const cloudservice::AccountStatus& a) {
  vornCloudStatus s;
  s.licenseId = a.licenseId;
  s.name = a.name;
  s.available = a.available;
  s.active = a.active;
  s.uploadMbps = a.uploadMbps;
  s.quotaBytes = cloudservice::QuotaText(a.quotaBytes);
  s.message = a.message;
  return s;
}

vornCloudState ReadCloudState(const std::string& directory) {
  if (directory.empty()) return {};
  auto data = files::ReadFile(directory + "/" + std::string(CloudStateFile), StateFileLimit);
  if (!data) return {};
  vornCloudState state;
  // A failed decode returns a fresh empty state, since the local one may already be partly filled.
  if (!json::DecodeFirst(*data, json::NoLimit, state, json::Mode::Lenient)) return {};
  return state;
}

// With 0 for both arguments the rate is 50 Mbit/s, or 6,250,000 bytes per second; a reservation of
// 2,000 is cut to 1,000, or 125,000,000.
std::uint64_t CloudUploadRate(std::int64_t reservationMbps, std::int64_t accountMbps) {
  std::int64_t mbps = reservationMbps > 0 ? reservationMbps : accountMbps >= 1 ? accountMbps : 50;
  if (mbps > 1000) mbps = 1000;
  return std::uint64_t(mbps) * 1'000'000 / 8;
}

std::chrono::nanoseconds CloudUploadDeadline(std::uint64_t size, std::uint64_t bytesPerSecond) {
  // The product needs 128 bits: in 64 it would overflow for sizes above about 18.4 GB. 625,000,000
  // bytes at 6,250,000 per second give 100 s, so 190 s with the allowance. A rate of 0 counts as 1
  // to avoid dividing by zero.
  auto ns = (unsigned __int128)size * 1'000'000'000u / (bytesPerSecond ? bytesPerSecond : 1);
  return std::chrono::nanoseconds(std::int64_t(ns)) + std::chrono::seconds(90);
}

vornCloud::LinkOutcome vornCloud::linkWithCode(const tasks::Context& ctx, std::string_view code) {
  if (!setupCode(code)) return {400, std::string(BadCode), ""};
  const std::string candidate = newToken();
  // Held through both service calls, so a status read may wait for them. The deadline starts after
  // the lock is taken and is shared by the two calls: 8 s together, not each.
  std::lock_guard lock(mu_);
  const tasks::Context deadline = ctx.withTimeout(LinkDeadline);
  // Linking again keeps the device's stored token; the new one serves only when there is none.
  const std::string token = state_.token.empty() ? candidate : state_.token;
  json::Value body = json::Object()
                         .always("code", code)
                         .always("fingerprint", fingerprint_)
                         .always("token", token)
                         .value();
  cloudservice::EnrollAnswer enrolled;
  if (!service_.call(deadline, "enroll", "", &body, &enrolled) || enrolled.licenseId.empty())
    return {409, std::string(EnrollFailed), ""};
  cloudservice::AccountStatus account;
  // Only an answer that reports an inactive account refuses the link; if this call itself fails,
  // linking goes on.
  if (service_.call(deadline, "backup", token, nullptr, &account) && !account.active) return {402, std::string(NoPlan), ""};
  vornCloudState next;
  next.license = enrolled.licenseId;
  next.token = token;
  next.enabled = true;
  // Relinking the same license keeps the old start time, so clips written since then still
  // qualify; another license starts from now.
  next.since = enrolled.licenseId == state_.license && !state_.since.empty() ? state_.since
                                                                              : timefmt::FormatRFC3339Nano(sys_.now());
  if (!saveLocked(next)) return {503, std::string(LinkSaveFailed), ""};
  return {200, "", enrolled.licenseId};
}

Status vornCloud::saveLocked(const vornCloudState& state) {
  if (Status saved = saveLocalSettings(directory_, std::string(CloudStateFile), state.toJson().value()); !saved)
    return saved;
  // Reached only once the file is written, so a failed save leaves the running pass and the state
  // in memory alone. The pass is asked to stop because it works from a copy of the old state.
  if (cancel_) cancel_->request_stop();
  state_ = state;
  wakeSignal_ = true;
  changed_.notify_all();
  return {};
}

void vornCloud::handle(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (r.method() == "GET" || r.method() == "HEAD") {
    vornCloudStatus s;
    {
      std::lock_guard lock(mu_);
      s = status_;
      s.licenseId = state_.license;
      s.enabled = state_.enabled;
    }
    return http::WriteJson(w, 200, s.toJson().line());
  }
  if (!json::IsJsonContentType(r.header("Content-Type"))) return answerError(w, 400, BadBody);
  r.limitBody(BodyLimit);
  auto raw = r.readAll();
  ChangeBody body;
  if (!raw || !json::DecodeFirst(*raw, json::NoLimit, body, json::Mode::Strict)) return answerError(w, 400, BadBody);
  const bool hasCode = body.code && !body.code->empty();
  // Exactly one of the two must be given. Both or neither make the sides equal; an empty code
  // beside a switch makes them differ, so the second test catches it.
  if (hasCode == body.enabled.has_value() || (body.code && !hasCode)) return answerError(w, 400, BadBody);
  if (body.enabled) {
    std::lock_guard lock(mu_);
    if (state_.license.empty()) return answerError(w, 409, NotLinked);
    vornCloudState next = state_;
    next.enabled = *body.enabled;
    // Switching off and on again keeps since, so clips written in between still count for backup.
    if (next.enabled && next.since.empty()) next.since = timefmt::FormatRFC3339Nano(sys_.now());
    if (!saveLocked(next)) return answerError(w, 503, SwitchSaveFailed);
    return http::WriteJson(w, 200, json::Object().always("enabled", next.enabled).line());
  }
  // Trimming lets a code pasted with spaces pass the exact length check; one of spaces alone
  // becomes empty and gets BadCode.
  LinkOutcome linked = linkWithCode(r.context(), text::Trim(*body.code));
  if (!linked.message.empty()) return answerError(w, linked.status, linked.message);
  http::WriteJson(w, 200, json::Object().always("licenseId", linked.licenseId).line());
}

vornCloudState vornCloud::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

vornCloudStatus vornCloud::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::shared_ptr<vornCloud> VornCloudSlot::newVornCloud(const std::string& directory, const std::string& fingerprint) {
  if (directory.empty() || fingerprint.empty()) return nullptr;
  std::lock_guard lock(mu_);
  // Once a link exists the arguments no longer matter. A failed open stores nothing, so the next
  // call tries again.
  if (link_) return link_;
  auto db = CloudBackups::Open(directory + "/" + std::string(CloudBackupsFile));
  if (!db) return nullptr;
  link_ = std::make_shared<vornCloud>(settings_, directory, fingerprint, std::move(*db), ReadCloudState(directory));
  return link_;
}

http::Handler vornCloudLicenseLink(std::string stateDirectory) {
  return [dir = std::move(stateDirectory)](http::ResponseWriter& w, http::Request&) {
    http::WriteJson(w, 200, json::Object().always("licenseId", ReadCloudState(dir).license).line());
  };
}

std::vector<RouteRow> CloudRows() {
  return {
      {RouteScope::Appliance, "GET /api/storage/cloud", cloudRoute},
      {RouteScope::Appliance, "POST /api/storage/cloud", cloudRoute, LocalAppliance(NotLocal, refuseJson)},
  };
}

}  // namespace vorn::backend
