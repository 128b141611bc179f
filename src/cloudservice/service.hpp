#pragma once
// The maker's cloud service as the appliance calls it: one JSON call per endpoint below a
// fixed path, a bearer device token, no redirects, a capped answer, and the presigned PUT
// of a clip to object storage.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "http/client.hpp"
#include "json/fields.hpp"
#include "json/value.hpp"
#include "tasks/context.hpp"

namespace vorn::cloudservice {

inline constexpr std::string_view DefaultHost = "cloud.korvelvorn.com";
// Presigned upload hosts are this domain or below it.
inline constexpr std::string_view DefaultPresignedDomain = "objects.korvelvorn.com";
inline constexpr std::string_view BasePath = "/api/v1/vorn-cloud/";
// Only this much of an answer is read.
inline constexpr std::size_t AnswerLimit = 32768;

struct Settings {
  std::string host = std::string(DefaultHost);                        // VORN_CLOUD_HOST
  std::string presignedDomain = std::string(DefaultPresignedDomain);  // VORN_CLOUD_UPLOAD_DOMAIN
  std::string pushURL;  // VORN_PUSH_URL; empty: the service's own "push"
  // Test seams: the authorities to trust (empty: the platform's) and where connections go
  // (http::ClientOptions::connectTo).
  std::string caFile;
  std::vector<std::string> connectTo;

  std::string baseURL() const { return "https://" + host + std::string(BasePath); }
};

// A status outside 200-299, redirects included: "Vorn cloud request failed".
extern const ErrorKind ServiceRefused;
// The status of a ServiceRefused error in `e`'s chain; 0 when there is none.
int RefusedStatus(const Error& e);

using AnswerDecoder = std::function<Status(const json::Value&)>;

// Reads an answer body as the calls do: the first JSON value within AnswerLimit bytes.
Status ReadAnswer(std::string_view body, const AnswerDecoder& decode);
template <class T>
Status ReadAnswerInto(std::string_view body, T& answer) {
  return ReadAnswer(body, [&](const json::Value& v) { return json::Decode(v, answer, json::Mode::Lenient); });
}

class Service {
 public:
  explicit Service(Settings settings);

  const Settings& settings() const { return settings_; }

  // One call: GET without a body, POST with the JSON body; "Bearer " + token when a token
  // is given. A transport failure is returned as it is. The answer, when wanted, is decoded
  // without regard to the keys' case and ignoring unknown keys.
  Status call(const tasks::Context& ctx, std::string_view endpoint, std::string_view token, const json::Value* body,
              const AnswerDecoder& answer) const;
  template <class T>
  Status call(const tasks::Context& ctx, std::string_view endpoint, std::string_view token, const json::Value* body,
              T* answer) const {
    if (!answer) return call(ctx, endpoint, token, body, AnswerDecoder());
    return call(ctx, endpoint, token, body,
                AnswerDecoder([answer](const json::Value& v) { return json::Decode(v, *answer, json::Mode::Lenient); }));
  }

  // The push address: the pushURL setting without surrounding white space, else the
  // service's own "push".
  std::string pushEndpoint() const;
  // An alert payload to the push address, 4 s at most; the answer is not read.
  Status push(const tasks::Context& ctx, std::string_view token, const json::Value& payload) const;
  // An alert payload POSTed to `url` (the push address or a webhook), 4 s at most, with
  // "Bearer " + token when a token is given; the answer is not read.
  Status sendAlert(const tasks::Context& ctx, std::string_view url, std::string_view token,
                   const json::Value& payload) const;

  // PUTs `size` bytes from `body` to a presigned address as a create-only object; the
  // answer's status (the body is dropped).
  Result<int> putObject(const tasks::Context& ctx, const std::string& address, http::RequestBody::Opener body,
                        std::uint64_t size) const;

 private:
  Settings settings_;
  http::Client client_;
};

}  // namespace vorn::cloudservice
