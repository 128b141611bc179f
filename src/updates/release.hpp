#pragma once
// The formats every update command shares: the feed list updates.json, the trusted public
// key, the signed release envelope with its manifest, and the status records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "updates/update_status.hpp"

namespace vorn::updates {

inline constexpr std::size_t MaxFeedBytes = 16384;
inline constexpr std::size_t MaxManifest = 65536;
inline constexpr std::int64_t MaxArtifact = 4294967296;  // 4 GiB

// "release is already installed", recognised by identity.
extern const ErrorKind UpToDateKind;
extern const Error ErrUpToDate;

struct UpdateFeed {
  std::string manifest;
  std::string component;
  std::string channel;
  std::uint64_t installed = 0;
  std::optional<bool> autoInstallKey;  // as written; autoInstall() applies the default

  // Absent: true for "backend" only.
  bool autoInstall() const { return autoInstallKey.value_or(component == "backend"); }
  void fromJson(json::Fields& f);
};

struct Manifest {
  std::int64_t schema = 0;
  std::string component;
  std::string channel;
  std::uint64_t sequence = 0;
  std::string artifact;
  std::int64_t size = 0;
  std::string sha256;

  void fromJson(json::Fields& f);
  json::Object toJson() const;
};

// One of "os", "tv", "nvr", "backend", "dashboard".
bool KnownComponent(std::string_view component);

Result<std::vector<UpdateFeed>> parseUpdateFeeds(std::string_view bytes);
// At most MaxFeedBytes of the file, then parseUpdateFeeds.
Result<std::vector<UpdateFeed>> readUpdateFeeds(const std::string& path);
// The 32-byte Ed25519 key in strict standard base64, white space around it ignored.
Result<std::string> readUpdateKey(const std::string& path);
Result<std::string> parseUpdateKey(std::string_view text);

// Checks a signed envelope: the signature over the manifest bytes comes first, and only
// then are those bytes parsed. `decoded`, when given, receives the signed manifest as soon
// as it decodes, so callers see it with ErrUpToDate and the later refusals too.
Result<Manifest> verify(std::string_view envelope, std::string_view publicKey, std::string_view component,
                        std::uint64_t installed, std::string_view channel, Manifest* decoded = nullptr);

// The checks of the signed manifest bytes (once their signature held): strict decoding,
// schema 1, the component and channel asked for, the artifact's name, size and digest, and
// a sequence newer than `installed` (ErrUpToDate when equal).
Result<Manifest> CheckManifest(std::string_view manifestBytes, std::string_view component, std::uint64_t installed,
                               std::string_view channel, Manifest* decoded = nullptr);

// The staged artifact's file name: component-channel-sequence-sha256.verified (lower case).
std::string StagedName(const Manifest& m);

// Writes one status record (`at` = now in UTC) by rename, without fsync, mode 0644.
Status SaveStatus(const std::string& path, std::string_view result, const std::vector<StagedRelease>& releases);

}  // namespace vorn::updates
