#include "backend/cloud/cloud_alerts.hpp"

#include "crypto/aes_gcm.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "files/read_file.hpp"
#include "json/object.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"
#include "url/url.hpp"

namespace vorn::backend {

Result<std::string> encryptPayloadAESGCM(std::string_view secret, std::string_view plaintext) {
  if (text::Trim(secret).empty()) return Error("missing encryption secret");
  const std::string nonce = crypto::RandomBytes(crypto::AesGcmNonceBytes);
  auto sealed = crypto::SealAes256Gcm(crypto::Sha256(secret), nonce, SealedMagic, plaintext);
  if (!sealed) return sealed.error();
  std::string out;
  out.reserve(SealedMagic.size() + nonce.size() + sealed->size());
  out.append(SealedMagic).append(nonce).append(*sealed);
  return out;
}

std::vector<std::string> readWebhookURLs(std::string_view text) {
  std::vector<std::string> out;
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return out;
  for (const json::Value& entry : *v) {
    // One entry of another kind makes the whole file undecodable.
    if (!entry.is_string()) return {};
    out.push_back(entry.get<std::string>());
  }
  return out;
}

std::vector<std::string> loadWebhookURLs(const std::string& stateDirectory) {
  auto text = files::ReadFile(stateDirectory + "/" + std::string(WebhooksFile), MaxWebhooksBytes);
  if (!text) return {};
  return readWebhookURLs(*text);
}

bool alertTargetAllowed(std::string_view target) {
  if (target.starts_with("https://")) return true;
  if (!target.starts_with("http://")) return false;
  auto u = url::Parse(target);
  return u && u->hostname() == "127.0.0.1";
}

json::Value guardAlertPayload(const guardEvent& event, const std::string& encryptedThumbnail) {
  return json::Object()
      .always("at", timefmt::FormatRFC3339(event.at))
      .always("camera", event.camera)
      .always("encrypted", !encryptedThumbnail.empty())
      .always("encryptedThumbnail", encryptedThumbnail)
      .always("eventId", event.id)
      .always("faceLabel", event.faceLabel)
      .always("kind", event.kind)
      .always("label", event.label)
      .always("plate", event.plate)
      .always("rule", event.name)
      .value();
}

void dispatchGuardAlertPushAndWebhooks(const AlertTargets& targets, const tasks::Context& ctx, std::string_view secret,
                                       const guardEvent& event, std::string_view thumbnail) {
  if (!targets.service) return;
  std::string sealed;
  if (!thumbnail.empty() && !text::Trim(secret).empty()) {
    if (auto s = encryptPayloadAESGCM(secret, thumbnail)) sealed = crypto::Base64Encode(*s);
  }
  const json::Value payload = guardAlertPayload(event, sealed);
  const std::string push = targets.service->pushEndpoint();
  std::vector<std::string> all{push};
  for (std::string& hook : loadWebhookURLs(targets.stateDirectory)) all.push_back(std::move(hook));
  for (const std::string& target : all) {
    if (ctx.done()) return;
    if (!alertTargetAllowed(target)) continue;
    // Only the maker's push address may see the device token.
    const std::string_view token = target == push ? secret : std::string_view();
    (void)targets.service->sendAlert(ctx, target, token, payload);
  }
}

}  // namespace vorn::backend
