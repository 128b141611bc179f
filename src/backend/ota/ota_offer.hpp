#pragma once
// What the over-the-air service offers and how far it is trusted: the answer record (only
// its signed manifest is believed), the signature and manifest checks, and the settings
// the updater reads at each use.
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "json/fields.hpp"
#include "platform/system.hpp"
#include "updates/release.hpp"

namespace vorn::backend {

// The one component the dashboard's executable is.
inline constexpr std::string_view OTAComponent = "backend";
// Cap of the service's answer; a signed manifest is far smaller.
inline constexpr std::size_t MaxOTAOffer = 256 * 1024;
// Cap of a downloaded release (archive or bare executable).
inline constexpr std::int64_t MaxOTADownload = 268435456;

struct OTAManifestResponse {
  bool updateAvailable = false;
  std::string channel;
  std::int64_t sequence = 0;
  std::string version;
  std::string artifact;
  std::string archive;
  std::string downloadUrl;
  std::string archiveUrl;
  std::int64_t size = 0;
  std::string sha256;
  std::string manifestBase64;
  std::string signature;
  void fromJson(json::Fields& f);
};

// One JSON value (at most MaxOTAOffer bytes, unknown keys ignored).
Result<OTAManifestResponse> parseOTAOffer(std::string_view body);

// The environment values the entry point read (as given); each is trimmed at use.
struct OTASettings {
  std::string url;             // VORN_OTA_URL
  std::string channel;         // VORN_OTA_CHANNEL
  std::string currentVersion;  // VORN_OTA_CURRENT_VERSION
  std::string publicKey;       // VORN_OTA_PUBLIC_KEY_B64
  std::string dir;             // VORN_OTA_DIR
  // Host of the maker's over-the-air service, used when `url` is empty.
  std::string serviceHost = "https://ota.korvelvorn.app";
};

std::string otaRootDir(const platform::System& sys, const OTASettings& s);
std::string otaEndpointURL(const OTASettings& s);
std::string currentOTAChannel(const OTASettings& s);
// The setting, else the backend release file, else "67" (before an over-the-air switch).
std::string configuredOTAVersion(const platform::System& sys, const OTASettings& s);
// The 32-byte key from the setting, else from the update key file.
Result<std::string> loadOTAPublicKey(const platform::System& sys, const OTASettings& s);

// The signed manifest bytes once the signature over them holds.
Result<std::string> verifyOTAManifestSignature(std::string_view publicKey, std::string_view manifestBase64,
                                               std::string_view signatureBase64);

// The whole trust decision on an answer: a valid signature, a strict manifest of this
// executable's component and `channel`, a sequence newer than `installed`, and an answer
// whose sequence and digest are the signed ones. Returns the signed manifest.
Result<updates::Manifest> checkOTAOffer(const OTAManifestResponse& offer, std::string_view publicKey,
                                        std::string_view channel, std::uint64_t installed);

// A signed artifact named like this is a zstd-compressed tar archive; anything else is the
// bare executable.
bool isOTAArchive(const updates::Manifest& m);

}  // namespace vorn::backend
