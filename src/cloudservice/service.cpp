/*
 * Builds the requests to the cloud service and turns their outcomes into results. JSON calls and
 * alerts treat a status outside 200-299 as an error that carries the number as its cause, and
 * RefusedStatus reads it back from the chain. The upload PUT instead hands its status to the
 * caller, whatever it is. All requests go through one client, whose options are taken from the
 * settings at construction.
 */
#include "cloudservice/service.hpp"

#include <charconv>

#include "json/encode.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"

namespace vorn::cloudservice {
namespace {

constexpr auto PushTimeout = std::chrono::seconds(4);

http::ClientOptions clientOptions(const Settings& s) {
  http::ClientOptions o;
  o.maxRedirects = 0;  // a redirect answer is the answer, and a failure
  o.maxBodyBytes = AnswerLimit;
  o.overflow = http::Overflow::Truncate;
  o.caFile = s.caFile;
  o.connectTo = s.connectTo;
  return o;
}

// The status travels as the text of the cause: 503 becomes a cause with the message "503".
Error refused(int status) { return Error("Vorn cloud request failed", Error(std::to_string(status)), &ServiceRefused); }

}  // namespace

const ErrorKind ServiceRefused{"Vorn cloud request failed"};

int RefusedStatus(const Error& e) {
  for (const Error* at = &e; at; at = at->cause()) {
    // Links of another kind or without a cause are passed over; the first match decides, and text
    // that is not wholly a number gives 0.
    if (at->kind() != &ServiceRefused || !at->cause()) continue;
    const std::string& digits = at->cause()->message();
    int status = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    return ec == std::errc() && end == digits.data() + digits.size() ? status : 0;
  }
  return 0;
}

Status ReadAnswer(std::string_view body, const AnswerDecoder& decode) {
  // The cap is applied here too, since a caller may pass a body that did not come through the
  // client.
  auto v = json::ParseFirst(body.substr(0, AnswerLimit));
  if (!v) return v.error();
  return decode(*v);
}

// The client is built from settings_, not from the moved-from parameter, so settings_ must stay
// declared before client_.
Service::Service(Settings settings) : settings_(std::move(settings)), client_(clientOptions(settings_)) {}

Status Service::call(const tasks::Context& ctx, std::string_view endpoint, std::string_view token,
                     const json::Value* body, const AnswerDecoder& answer) const {
  http::ClientRequest req;
  // baseURL ends in a slash, so an endpoint is given without a leading one.
  req.url = settings_.baseURL() + std::string(endpoint);
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + std::string(token));
  if (body) {
    req.method = "POST";
    req.headers.set("Content-Type", "application/json");
    req.body = http::RequestBody::bytes(json::Encode(*body));
  }
  auto got = client_.send(ctx, req);
  if (!got) return got.error();
  if (got->status < 200 || got->status > 299) return refused(got->status);
  // Without a decoder the body is not looked at, so an empty or non-JSON answer succeeds as well.
  if (!answer) return {};
  return ReadAnswer(got->body, answer);
}

std::string Service::pushEndpoint() const {
  const std::string_view set = text::Trim(settings_.pushURL);
  return set.empty() ? settings_.baseURL() + "push" : std::string(set);
}

Status Service::push(const tasks::Context& ctx, std::string_view token, const json::Value& payload) const {
  return sendAlert(ctx, pushEndpoint(), token, payload);
}

Status Service::sendAlert(const tasks::Context& ctx, std::string_view url, std::string_view token,
                          const json::Value& payload) const {
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + std::string(token));
  req.headers.set("Content-Type", "application/json");
  req.body = http::RequestBody::bytes(json::Encode(payload));
  auto got = client_.send(ctx.withTimeout(PushTimeout), req);
  if (!got) return got.error();
  if (got->status < 200 || got->status > 299) return refused(got->status);
  return {};
}

Result<int> Service::putObject(const tasks::Context& ctx, const std::string& address, http::RequestBody::Opener body,
                               std::uint64_t size) const {
  http::ClientRequest req;
  req.method = "PUT";
  req.url = address;
  req.headers.set("Content-Type", "video/mp4");
  // Asks the store to refuse the PUT if an object already exists at the address, so a repeat does
  // not overwrite it.
  req.headers.set("If-None-Match", "*");
  req.body = http::RequestBody::stream(std::move(body), size);
  auto got = client_.send(ctx, req, [](std::string_view) { return Status(); });
  if (!got) return got.error();
  // A 412 or 403 comes back as a value, not as an error, so the caller has to check it.
  return got->status;
}

}  // namespace vorn::cloudservice
