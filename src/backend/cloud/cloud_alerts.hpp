#pragma once
// Guard alerts leaving the appliance: the picture sealed with the cloud link's device token
// (so only the owner's linked apps can open it), and one alert sent to the push address and
// to every webhook the owner placed in webhooks.json. Nothing here keeps state.
#include <string>
#include <string_view>
#include <vector>

#include "backend/guard/guard_events.hpp"
#include "cloudservice/service.hpp"
#include "errors/error.hpp"
#include "json/value.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

inline constexpr std::string_view WebhooksFile = "webhooks.json";
// The magic in front of a sealed payload, also its additional authenticated data.
inline constexpr std::string_view SealedMagic = "KRV1";
// The largest webhooks.json read.
inline constexpr std::size_t MaxWebhooksBytes = 64 * 1024;

// "KRV1", a 12-byte random nonce, then the AES-256-GCM ciphertext and tag of `plaintext`
// under the SHA-256 of `secret` exactly as given: always 32 bytes longer than the plaintext.
// "missing encryption secret" when the secret is empty or only white space.
Result<std::string> encryptPayloadAESGCM(std::string_view secret, std::string_view plaintext);

// The addresses of a webhooks.json text (a JSON array of texts); none when it is not one.
std::vector<std::string> readWebhookURLs(std::string_view text);
// webhooks.json of the state directory, read afresh; none when missing or undecodable.
std::vector<std::string> loadWebhookURLs(const std::string& stateDirectory);

// Whether an alert may go to `target`: an https address, or plain http to 127.0.0.1 exactly.
bool alertTargetAllowed(std::string_view target);

// The alert payload of `event`, with the standard base64 of the sealed thumbnail (or "").
json::Value guardAlertPayload(const guardEvent& event, const std::string& encryptedThumbnail);

// Where alerts go: the service (its push address, trust and connection settings) and the
// state directory holding webhooks.json.
struct AlertTargets {
  const cloudservice::Service* service = nullptr;
  std::string stateDirectory;
};

// Sends one alert of `event` to the push address and then to each webhook in file order,
// one after another, each within 4 s and `ctx`. Only the push address gets the secret as its
// bearer credential; the picture travels sealed only. Failures are ignored.
void dispatchGuardAlertPushAndWebhooks(const AlertTargets& targets, const tasks::Context& ctx, std::string_view secret,
                                       const guardEvent& event, std::string_view thumbnail);

}  // namespace vorn::backend
