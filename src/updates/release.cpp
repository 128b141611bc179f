/*
 * Reads and checks what an update depends on before anything is downloaded or installed: the
 * configured feeds, the public key and the signed release description. Control runs from the
 * outside in. The envelope is opened, its signature is checked over the decoded manifest bytes,
 * and only then are those bytes parsed and compared with the component, channel and sequence the
 * caller expects. A manifest that passes also supplies the name of the staged file. Status records
 * are written separately, through a replacing file write.
 */
#include "updates/release.hpp"

#include <array>
#include <algorithm>

#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include <cerrno>

#include "files/atomic_file.hpp"
#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"
#include "url/url.hpp"

namespace vorn::updates {

const ErrorKind UpToDateKind{"release is already installed"};
const Error ErrUpToDate("release is already installed", &UpToDateKind);

namespace {

constexpr std::array<std::string_view, 5> Components = {"os", "tv", "nvr", "backend", "dashboard"};

bool knownChannel(std::string_view c) { return c == "stable" || c == "beta"; }

// Both letter cases are accepted here, so code that compares or prints the digest lowers it first.
bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The name later replaces the last segment of the manifest URL's path. A slash, "..", a percent
// escape, "?" or "#" could make it point somewhere else, so such names are refused.
bool validArtifactName(std::string_view a) {
  return !a.empty() && a != "." && a != ".." && a.find_first_of("/\\%?#:") == std::string_view::npos;
}

}  // namespace

bool KnownComponent(std::string_view component) {
  return std::find(Components.begin(), Components.end(), component) != Components.end();
}

void UpdateFeed::fromJson(json::Fields& f) {
  f.get("manifest", manifest)
      .get("component", component)
      .get("channel", channel)
      .get("installed", installed)
      .get("autoInstall", autoInstallKey);
}

void Manifest::fromJson(json::Fields& f) {
  f.get("schema", schema)
      .get("component", component)
      .get("channel", channel)
      .get("sequence", sequence)
      .get("artifact", artifact)
      .get("size", size)
      .get("sha256", sha256);
}

json::Object Manifest::toJson() const {
  return json::Object()
      .always("schema", schema)
      .always("component", component)
      .always("channel", channel)
      .always("sequence", sequence)
      .always("artifact", artifact)
      .always("size", size)
      .always("sha256", sha256);
}

Result<std::vector<UpdateFeed>> parseUpdateFeeds(std::string_view bytes) {
  // One message covers text that is not JSON, entries that do not decode and a wrong number of
  // feeds. Five is also the number of known components, and a component may appear only once.
  const Error count("configure one to five update feeds");
  auto doc = json::Parse(bytes);
  if (!doc) return count;
  std::vector<UpdateFeed> feeds;
  if (!json::Decode(*doc, feeds, json::Mode::Strict) || feeds.empty() || feeds.size() > 5) return count;
  std::vector<std::string> seen;
  for (const UpdateFeed& feed : feeds) {
    if (!KnownComponent(feed.component)) return Error("invalid update component");
    if (std::find(seen.begin(), seen.end(), feed.component) != seen.end() || !knownChannel(feed.channel))
      return Error("duplicate component or invalid channel");
    seen.push_back(feed.component);
    // Only an explicit true is refused for other components. A missing key counts as false here,
    // which agrees with the default autoInstall() gives them.
    if (feed.autoInstallKey.value_or(false) && feed.component != "backend")
      return Error("automatic installation is supported for backend releases only");
    auto u = url::Parse(feed.manifest);
    // The raw text is searched for '#' as well, because a fragment with nothing after the '#' is
    // empty and would pass the test before it. forceQuery covers the matching case of a bare "?".
    if (!u || u->scheme != "https" || u->hostname().empty() || u->user || !u->rawQuery.empty() || u->forceQuery ||
        !u->fragment.empty() || feed.manifest.find('#') != std::string::npos)
      return Error("update feed requires an HTTPS manifest URL without credentials or query parameters");
  }
  return feeds;
}

Result<std::vector<UpdateFeed>> readUpdateFeeds(const std::string& path) {
  auto text = files::ReadFile(path, MaxFeedBytes);
  if (!text) {
    // A missing or unopenable file says so itself; one that cannot be read whole is ours to name.
    if (text.error().is(files::NotFound) || text.error().errnum() == EACCES) return text.error();
    return Error("unable to read update settings", text.error());
  }
  return parseUpdateFeeds(*text);
}

Result<std::string> parseUpdateKey(std::string_view text) {
  // White space has to go before the strict decoding; the key line printed by update-sign, for
  // one, ends with a newline.
  auto key = crypto::Base64DecodeStrict(text::Trim(text));
  if (!key || key->size() != crypto::Ed25519PublicKeySize) return Error("invalid Ed25519 public key");
  return key;
}

Result<std::string> readUpdateKey(const std::string& path) {
  auto text = files::ReadFile(path, 4096);
  if (!text) {
    // A file over 4096 bytes cannot be a plain key line, so it gets the same error as a malformed
    // key and not a read error.
    if (text.error().is(files::TooLarge)) return Error("invalid Ed25519 public key");
    return text.error();
  }
  return parseUpdateKey(*text);
}

Result<Manifest> verify(std::string_view envelope, std::string_view publicKey, std::string_view component,
                        std::uint64_t installed, std::string_view channel, Manifest* decoded) {
  // 1-3: the envelope and the signature, before a byte of the manifest is interpreted.
  std::string manifestB64, signatureB64;
  {
    auto doc = json::Parse(envelope);
    if (!doc || !doc->is_object()) return Error("invalid signed release envelope");
    json::Fields f(*doc, json::Mode::Lenient);
    f.get("manifest", manifestB64).get("signature", signatureB64);
    if (!f.finish()) return Error("invalid signed release envelope");
  }
  // The signature covers these decoded bytes, not their base64 text, and the same bytes are handed
  // on to CheckManifest. Parsing and encoding them again before the check could change them and
  // break the signature.
  auto manifestBytes = crypto::Base64DecodeStrict(manifestB64);
  if (!manifestBytes) return Error("invalid manifest encoding");
  auto signature = crypto::Base64DecodeStrict(signatureB64);
  // The key length is tested before the verify call, so a key of the wrong size ends in the same
  // refusal as a bad signature.
  if (!signature || publicKey.size() != crypto::Ed25519PublicKeySize ||
      !crypto::Ed25519Verify(publicKey, *manifestBytes, *signature))
    return Error("release signature does not match the trusted key");

  return CheckManifest(*manifestBytes, component, installed, channel, decoded);
}

Result<Manifest> CheckManifest(std::string_view manifestBytes, std::string_view component, std::uint64_t installed,
                               std::string_view channel, Manifest* decoded) {
  Manifest m;
  auto doc = json::Parse(manifestBytes);
  if (!doc || !doc->is_object() || !json::Decode(*doc, m, json::Mode::Strict)) return Error("invalid release manifest");
  // Filled before the checks below, so a caller can still name the release when one of them
  // refuses it.
  if (decoded) *decoded = m;
  if (!KnownComponent(m.component)) return Error("unknown component");
  // Testing the requested channel is enough, as the manifest's channel must equal it. Sequence 0
  // is refused here because it stands for "nothing installed"; with `installed` at 0 it would
  // otherwise count as up to date.
  if (m.schema != 1 || m.component != component || m.channel != channel || !knownChannel(channel) || m.sequence == 0)
    return Error("release does not match the requested component and channel");
  if (!isHex64(m.sha256) || m.size < 1 || m.size > MaxArtifact || !validArtifactName(m.artifact))
    return Error("invalid release artifact metadata");
  // With 12 installed, sequence 11 is refused as older, 12 gives ErrUpToDate and 13 passes.
  if (m.sequence < installed) return Error("release is older than the installed sequence");
  if (m.sequence == installed) return ErrUpToDate;
  return m;
}

std::string StagedName(const Manifest& m) {
  // After CheckManifest no part can hold a slash, so the result stays a single file name. Lowering
  // the digest gives one release one name however its manifest spells the hex: backend, stable and
  // 7 start it as "backend-stable-7-".
  return m.component + "-" + m.channel + "-" + std::to_string(m.sequence) + "-" + text::Lower(m.sha256) + ".verified";
}

Status SaveStatus(const std::string& path, std::string_view result, const std::vector<StagedRelease>& releases) {
  UpdateStatus s;
  s.result = std::string(result);
  s.at = timefmt::ZonedTime{std::chrono::system_clock::now(), std::chrono::seconds(0)};
  s.releases = releases;
  files::WriteOptions o;
  o.mode = 0644;
  o.tempPrefix = ".status-";
  o.syncFile = false;
  return files::WriteReplacing(path, json::EncodeLine(s.toJson().value()), o);
}

}  // namespace vorn::updates
