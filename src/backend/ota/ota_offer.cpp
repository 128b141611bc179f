/*
 * Turns the update service's answer and the updater's settings into a yes or no on one release.
 * checkOTAOffer() decides: it verifies the signature, has the signed bytes checked as a manifest,
 * then compares the answer's unsigned sequence and digest with them. Its caller supplies the key
 * and channel, for which loadOTAPublicKey() and currentOTAChannel() read the settings.
 */
#include "backend/ota/ota_offer.hpp"

#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "files/read_file.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace paths = platform::paths;

// checkOTAOffer() reads just sequence, sha256, manifestBase64 and signature; the other fields
// remain the service's unsigned word.
void OTAManifestResponse::fromJson(json::Fields& f) {
  f.get("updateAvailable", updateAvailable)
      .get("channel", channel)
      .get("sequence", sequence)
      .get("version", version)
      .get("artifact", artifact)
      .get("archive", archive)
      .get("downloadUrl", downloadUrl)
      .get("archiveUrl", archiveUrl)
      .get("size", size)
      .get("sha256", sha256)
      .get("manifestBase64", manifestBase64)
      .get("signature", signature);
}

Result<OTAManifestResponse> parseOTAOffer(std::string_view body) {
  OTAManifestResponse r;
  if (Status st = json::DecodeFirst(body, MaxOTAOffer, r, json::Mode::Lenient); !st) return st.error();
  return r;
}

std::string otaRootDir(const platform::System& sys, const OTASettings& s) {
  std::string dir(text::Trim(s.dir));
  // Only the default goes through sys.path(); a configured directory is used as given.
  return dir.empty() ? sys.path(paths::OtaDir) : dir;
}

std::string otaEndpointURL(const OTASettings& s) {
  std::string url(text::Trim(s.url));
  if (url.empty()) url = std::string(text::Trim(s.serviceHost)) + "/api/v1/ota/latest";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string currentOTAChannel(const OTASettings& s) {
  // The match is exact after trimming: " beta " selects beta, while "Beta" or an empty setting
  // means stable.
  return text::Trim(s.channel) == "beta" ? "beta" : "stable";
}

std::string configuredOTAVersion(const platform::System& sys, const OTASettings& s) {
  if (auto v = text::Trim(s.currentVersion); !v.empty()) return std::string(v);
  // A missing or blank file falls through to the built-in number.
  if (auto file = files::ReadFile(sys.path(paths::BackendReleaseFile), 4096))
    if (auto v = text::Trim(*file); !v.empty()) return std::string(v);
  return "67";
}

Result<std::string> loadOTAPublicKey(const platform::System& sys, const OTASettings& s) {
  const Error unavailable("OTA Ed25519 public key unavailable");
  // A setting that does not decode to exactly 32 bytes is passed over, and the key file is tried
  // next.
  if (auto b64 = text::Trim(s.publicKey); !b64.empty())
    if (auto key = crypto::Base64Decode(b64); key && key->size() == crypto::Ed25519PublicKeySize) return *key;
  if (auto file = files::ReadFile(sys.path(paths::UpdatePublicKey), 4096))
    if (auto key = crypto::Base64Decode(text::Trim(*file)); key && key->size() == crypto::Ed25519PublicKeySize)
      return *key;
  return unavailable;
}

Result<std::string> verifyOTAManifestSignature(std::string_view publicKey, std::string_view manifestBase64,
                                               std::string_view signatureBase64) {
  auto manifest = crypto::Base64DecodeStrict(text::Trim(manifestBase64));
  if (!manifest) return Wrap("invalid manifest base64", manifest.error());
  auto signature = crypto::Base64DecodeStrict(text::Trim(signatureBase64));
  if (!signature) return Wrap("invalid signature base64", signature.error());
  // The signature covers the decoded bytes, not the base64 text. The size test comes first, so
  // Ed25519Verify sees only full-length keys.
  if (publicKey.size() != crypto::Ed25519PublicKeySize || !crypto::Ed25519Verify(publicKey, *manifest, *signature))
    return Error("OTA Ed25519 signature verification failed");
  return *manifest;
}

Result<updates::Manifest> checkOTAOffer(const OTAManifestResponse& offer, std::string_view publicKey,
                                        std::string_view channel, std::uint64_t installed) {
  auto bytes = verifyOTAManifestSignature(publicKey, offer.manifestBase64, offer.signature);
  if (!bytes) return bytes.error();
  // A validly signed release of another component, or an older one replayed, is refused
  // here: only the signed fields decide.
  auto m = updates::CheckManifest(*bytes, OTAComponent, installed, channel);
  if (!m) return m.error();
  // This tests the signed size, not offer.size; the cap is 256 MiB.
  if (m->size > MaxOTADownload) return Error("invalid release artifact metadata");
  // The sign is tested before the cast, since -1 would turn into 18446744073709551615. The digest
  // comparison ignores the case of hex letters.
  if (offer.sequence < 0 || std::uint64_t(offer.sequence) != m->sequence || !text::EqualFold(offer.sha256, m->sha256))
    return Error("offer does not match its signed manifest");
  return m;
}

bool isOTAArchive(const updates::Manifest& m) {
  constexpr std::string_view suffix = ".tar.zst";
  // The strict ">" demands a name before the suffix: "backend.tar.zst" is an archive, a bare
  // ".tar.zst" is not.
  return m.artifact.size() > suffix.size() && m.artifact.ends_with(suffix);
}

}  // namespace vorn::backend
