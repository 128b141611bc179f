/*
 * Keeps the portal link's settings file and hands out what work with the portal needs: store
 * handles, HTTP clients, key headers and background tasks. Loads and saves run under one mutex
 * through loadLocked and saveLocked, and a successful save wakes the delivery of queued events.
 * The queued count in loaded settings comes from the store whenever it can be read, not from the
 * file. The destructor stops the tasks before the members they use are destroyed.
 */
#include "backend/portal/portal_link.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "backend/portal/portal_store.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha256.hpp"
#include "files/atomic_file.hpp"
#include "files/directories.hpp"
#include "files/read_file.hpp"
#include "http/status.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {
namespace paths = platform::paths;

constexpr std::size_t ConfigFileLimit = 1 << 20;
constexpr std::size_t IdentityFileLimit = 1 << 20;
constexpr std::size_t CpuInfoPart = 512;
constexpr std::size_t MaskedPrefix = 10;

std::string trimmedFile(const platform::System& sys, std::string_view path) {
  auto content = files::ReadFilePrefix(sys.path(path), IdentityFileLimit);
  if (!content) return {};
  return std::string(text::Trim(*content));
}

}  // namespace

// Writes both secrets unmasked because this is the form saved to disk; code that shows the
// settings has to mask them first.
json::Object PendrixConfig::toJson() const {
  return json::Object()
      .always("enabled", enabled)
      .always("pendrixUrl", pendrixUrl)
      .always("tenantId", tenantId)
      .whenNotEmpty("tenantName", tenantName)
      .always("apiKey", apiKey)
      .always("hmacSecret", hmacSecret)
      .whenNotEmpty("enabledModules", enabledModules)
      .always("syncIntervalMinutes", syncIntervalMinutes)
      .whenNotEmpty("lastSyncAt", lastSyncAt)
      .always("lastSyncCount", lastSyncCount)
      .whenNotEmpty("lastError", lastError)
      .always("queuedEvents", queuedEvents);
}

void PendrixConfig::fromJson(json::Fields& f) {
  f.get("enabled", enabled)
      .get("pendrixUrl", pendrixUrl)
      .get("tenantId", tenantId)
      .get("tenantName", tenantName)
      .get("apiKey", apiKey)
      .get("hmacSecret", hmacSecret)
      .get("enabledModules", enabledModules)
      .get("syncIntervalMinutes", syncIntervalMinutes)
      .get("lastSyncAt", lastSyncAt)
      .get("lastSyncCount", lastSyncCount)
      .get("lastError", lastError)
      .get("queuedEvents", queuedEvents);
}

// A non-empty secret gives a result ending in "***", by which KeepsStoredSecret recognises it when
// it is sent back. "abcdefghij" gives "***" and "abcdefghijk" gives "abcdefghij***".
std::string MaskPendrixSecret(std::string_view secret) {
  if (secret.empty()) return {};
  if (secret.size() <= MaskedPrefix) return "***";
  return std::string(secret.substr(0, MaskedPrefix)) + "***";
}

bool KeepsStoredSecret(std::string_view secret) {
  return secret.empty() || (secret.size() >= 3 && secret.ends_with("***"));
}

// White space goes first, since a space after the last slash would otherwise hide it: " host/ "
// becomes "host".
std::string TrimPendrixUrl(std::string_view url) { return std::string(text::TrimRight(text::Trim(url), "/")); }

http::Headers PendrixKeyHeaders(const PendrixConfig& c) {
  http::Headers h;
  h.set("X-Pendrix-Key", c.apiKey);
  if (!c.tenantId.empty()) h.set("X-Tenant-ID", c.tenantId);
  return h;
}

std::string PendrixStatusLine(int status) {
  std::string line = std::to_string(status);
  if (std::string_view reason = http::StatusText(status); !reason.empty()) line.append(" ").append(reason);
  return line;
}

// Only the default passes through sys.path; a given directory is used as it stands after trimming.
std::string pendrixStateDir(const platform::System& sys, std::string_view stateDirectory) {
  std::string dir(text::Trim(stateDirectory));
  return dir.empty() ? sys.path(paths::DefaultStateDir) : dir;
}

// The order of the sources, the '|' between them and the 512-byte cut all feed the hash, so
// changing one of them can change a device's identity. Parts "a" and "b" are hashed as "a|b"; a
// source that gives nothing adds no separator.
std::string computeHardwareDeviceID(const platform::System& sys) {
  std::vector<std::string> parts;
  for (std::string_view path : {paths::DmiProductUUID, paths::MachineId, paths::CpuInfo}) {
    std::string part = trimmedFile(sys, path);
    if (path == paths::CpuInfo && part.size() > CpuInfoPart) part.resize(CpuInfoPart);
    if (!part.empty()) parts.push_back(std::move(part));
  }
  if (parts.empty()) {
    auto host = files::ReadFilePrefix(sys.path(paths::KernelHostname), IdentityFileLimit);
    if (host) parts.emplace_back(text::Trim(*host));
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += '|';
    joined += parts[i];
  }
  const std::string digest = crypto::Sha256(joined);
  // The first 16 of the 32 digest bytes, at two hex digits each, give the 32 digits after the
  // prefix.
  std::string hex = crypto::HexEncode(std::string_view(digest).substr(0, 16));
  for (char& c : hex) c = text::Upper(c);
  return "VORN-" + hex;
}

pendrixLink::pendrixLink(PendrixSettings settings) : settings_(std::move(settings)) {}
pendrixLink::~pendrixLink() { tasks_.stop(); }

// Call with pendrixMu_ held. A missing file or text that does not parse leaves the defaults; the
// interval is checked after decoding, so a 0 in the file becomes 30.
PendrixConfig pendrixLink::loadLocked() {
  PendrixConfig c;
  const std::string dir = stateDir();
  if (auto data = files::ReadFile((std::filesystem::path(dir) / PendrixConfigFile).string(), ConfigFileLimit)) {
    if (auto v = json::Parse(*data)) (void)json::Decode(*v, c, json::Mode::Lenient);
  }
  if (c.syncIntervalMinutes < 1) c.syncIntervalMinutes = DefaultSyncIntervalMinutes;
  if (auto store = pendrixStore::Open((std::filesystem::path(dir) / PendrixStoreFile).string())) {
    if (auto n = (*store)->queuedCount()) c.queuedEvents = static_cast<int>(*n);
  }
  return c;
}

// Call with pendrixMu_ held. A failure to make the directory is not reported itself; without a
// directory the write below fails and its status is returned.
Status pendrixLink::saveLocked(PendrixConfig c) {
  if (c.syncIntervalMinutes <= 0) c.syncIntervalMinutes = DefaultSyncIntervalMinutes;
  c.pendrixUrl = TrimPendrixUrl(c.pendrixUrl);
  const std::string dir = stateDir();
  (void)files::MakeDirectory(dir, 0755, true);
  files::WriteOptions o;
  // The file holds the API key and the signing secret, so only its owner may read or write it.
  o.mode = 0600;
  o.syncDirectory = true;
  return files::WriteReplacing((std::filesystem::path(dir) / PendrixConfigFile).string(),
                               json::EncodeIndented(c.toJson().value()), o);
}

PendrixConfig pendrixLink::loadPendrixConfig() {
  std::lock_guard lock(pendrixMu_);
  return loadLocked();
}

// A saved link may be one that can now deliver what waits in the queue.
Status pendrixLink::savePendrixConfig(PendrixConfig config) {
  std::lock_guard lock(pendrixMu_);
  Status saved = saveLocked(std::move(config));
  if (saved.ok()) wakeDelivery();
  return saved;
}

// Uses the Locked pair because std::mutex is not recursive; for the same reason `change` must not
// call this link's load, save or update.
Status pendrixLink::updatePendrixConfig(const std::function<void(PendrixConfig&)>& change) {
  std::lock_guard lock(pendrixMu_);
  PendrixConfig c = loadLocked();
  change(c);
  Status saved = saveLocked(std::move(c));
  if (saved.ok()) wakeDelivery();
  return saved;
}

Result<std::unique_ptr<pendrixStore>> pendrixLink::openPendrixDB() {
  const std::string dir = stateDir();
  (void)files::MakeDirectory(dir, 0755, true);
  return pendrixStore::Open((std::filesystem::path(dir) / PendrixStoreFile).string());
}

http::Client pendrixLink::client(std::chrono::milliseconds timeout) const {
  http::ClientOptions o = settings_.client;
  o.timeout = timeout;
  return http::Client(std::move(o));
}

void pendrixLink::startTask(std::function<void(const tasks::Context&)> task) { tasks_.start(std::move(task)); }

// exchange sets the flag and returns its old value in one step, so of two simultaneous callers
// just one starts a sync. The flag clears once `sync` returns, and a later call can start the
// next.
bool pendrixLink::startSync(std::function<void(const tasks::Context&)> sync) {
  if (syncing_.exchange(true)) return false;
  tasks_.start([this, sync = std::move(sync)](const tasks::Context& ctx) {
    sync(ctx);
    syncing_.store(false);
  });
  return true;
}

}  // namespace vorn::backend
