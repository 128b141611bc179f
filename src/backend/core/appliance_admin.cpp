/*
 * Turns a dashboard request into one exchange with the privileged helper and its Result into an
 * HTTP answer. ApplianceAdminRows binds each route to a request kind, and that kind selects the
 * access rule, the refusal sentence and the one type of request the handler lets through. Refusals
 * made here take the same Result form as the helper's own answers, so the dashboard parses a
 * single shape.
 */
#include "backend/core/appliance_admin.hpp"

#include "json/read.hpp"

#include "backend/core/local_admin.hpp"
#include "http/request.hpp"
#include "platform/paths.hpp"
#include "storageadmin/protocol/helper_client.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using storageadmin::Request;
using storageadmin::Result;

const char* const Unavailable = "Appliance administration is unavailable.";
const char* const NoAnswer = "Appliance administration did not respond. Check whether the change was applied before retrying.";
const char* const NotLocal = "Open the dashboard on the local appliance.";

// The helper's answers are small; this only bounds a misbehaving peer.
constexpr size_t MaxResultBytes = 4 << 20;

AdminOutcome failure(int status, const char* message) { return {status, Result{{}, {}, message, false, false}}; }

void answer(http::ResponseWriter& w, int status, const Result& r) {
  w.writeHeader(status);
  (void)w.write(storageadmin::encodeResult(r));
}

void refuse(http::ResponseWriter& w, int status, std::string_view message) {
  answer(w, status, Result{{}, {}, std::string(message), false, false});
}

}  // namespace

// Failures of the exchange come back as an outcome too, so callers can write whatever they get
// without a separate error path.
AdminOutcome executeApplianceAdmin(const ApplianceAdminClient& client, const Request& request) {
  storageadmin::HelperExchange limits;
  limits.connect = client.connectTimeout;
  limits.exchange = request.restoreConfiguration ? client.restoreTimeout : client.exchangeTimeout;
  limits.maxAnswerBytes = MaxResultBytes;
  auto result = storageadmin::ExchangeWithHelper(client.sys->path(paths::StorageSocket), request, limits);
  // Only an unreachable helper is reported as unavailable. After any other failure the request may
  // already have been carried out, hence the sentence that asks to check before retrying.
  if (!result) return failure(503, result.error().is(storageadmin::HelperUnreachable) ? Unavailable : NoAnswer);
  // Denied is tested first, so a denied result gives 403 whatever its ok field says.
  const int status = result->denied ? 403 : result->ok ? 200 : 409;
  return {status, std::move(*result)};
}

// With the default limits an ordinary request takes at most 1 s to connect and 43 s to exchange,
// 44 s in all, which leaves time to write the answer before the 45 s deadline.
AdminOutcome sendApplianceAdmin(const ApplianceAdminClient& client, http::ResponseWriter& w,
                                const Request& request) {
  (void)w.extendWriteDeadline(client.writeDeadline);
  return executeApplianceAdmin(client, request);
}

// Kinds without a branch of their own, such as "storage", get the last sentence.
std::string_view applianceAdminSentence(std::string_view kind) {
  if (kind == "camera" || kind == "policy") return "Check the camera ID, RTSP URL, recording settings, and approval code.";
  if (kind == "source") return "Check the existing camera ID, new RTSP URL, and approval code.";
  if (kind == "delete") return "Check the camera ID to delete and approval code.";
  if (kind == "reboot") return "Confirm an immediate reboot or enter a valid schedule and approval code.";
  if (kind == "ipv4") return "Check the IPv4 address, prefix, gateway and DNS settings.";
  if (kind == "wifi") return "Check the Wi-Fi adapter, network name, and password (8–63 characters).";
  if (kind == "update-check") return "Invalid update check request.";
  return "Select an eligible volume and enter the approval code.";
}

RouteAccess ApplianceAdminAccess(std::string_view kind) {
  // Sets the content type itself, because a refused call does not get as far as the handler that
  // would set it.
  constexpr AccessRefusal asResult = [](http::ResponseWriter& w, int status, std::string_view text) {
    w.header().set("Content-Type", "application/json");
    refuse(w, status, text);
  };
  // Network changes could cut the appliance off: only its own screen may make them.
  if (kind == "ipv4" || kind == "wifi") return LocalAppliance(NotLocal, asResult);
  return SameOrigin(NotLocal, asResult);
}

// The kind check also upholds the access rules: without it, an "ipv4" request posted to a camera
// route would get past the local-only rule of its own route.
http::Handler applianceAdmin(ApplianceAdminClient client, std::string kind) {
  return [client, kind = std::move(kind)](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    // An exact comparison: "application/json; charset=utf-8" is answered with 415 as well.
    if (r.header("Content-Type") != "application/json") return refuse(w, 415, "Send the request as JSON.");

    const std::string_view sentence = applianceAdminSentence(kind);
    r.limitBody(static_cast<std::int64_t>(storageadmin::MaxRequestBytes));
    auto body = r.readAll();
    if (!body) return refuse(w, 400, sentence);
    // The first value only; whatever follows it is ignored.
    auto doc = json::ParseFirst(*body);
    Request request;
    if (!doc || !storageadmin::fromJson(*doc, request)) return refuse(w, 400, sentence);
    // Only the paired phone's own routes may carry a phone approval.
    if (request.phoneApproved || !request.Valid() || request.Kind() != kind) return refuse(w, 400, sentence);

    const auto [status, result] = sendApplianceAdmin(client, w, request);
    answer(w, status, result);
  };
}

const std::vector<RouteRow>& ApplianceAdminRows() {
  static const std::vector<RouteRow> rows = [] {
    const std::pair<const char*, const char*> bindings[] = {
        {"POST /api/storage/assign", "storage"},
        {"POST /api/cameras", "camera"},
        {"POST /api/cameras/source", "source"},
        {"POST /api/cameras/installation", "installation"},
        {"POST /api/cameras/delete", "delete"},
        {"POST /api/network/wifi", "wifi"},
        {"POST /api/network/ipv4", "ipv4"},
        {"POST /api/system/reboot", "reboot"},
        {"POST /api/updates/check", "update-check"},
    };
    std::vector<RouteRow> out;
    for (const auto& [pattern, kind] : bindings) {
      out.push_back(RouteRow{RouteScope::Appliance, pattern, [kind = std::string(kind)](RouterState& s) {
                               ApplianceAdminClient client;
                               // The handler keeps this pointer, so the router state's system must
                               // outlive the handler.
                               client.sys = &s.sys;
                               return applianceAdmin(client, kind);
                             }, ApplianceAdminAccess(kind)});
    }
    return out;
  }();
  return rows;
}

}  // namespace vorn::backend
