#pragma once
// The business-portal (Pendrix) link: its settings file pendrix-bridge.json, the state
// directory it shares with the link's store, and the device identity the portal knows this
// appliance by. The process holds one pendrixLink (a member of the services): it owns the
// settings mutex and the link's background tasks (pairing polls, roster syncs), which it
// stops and joins when it goes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "http/client.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"
#include "tasks/group.hpp"
#include "tasks/signal.hpp"

namespace vorn::backend {

class pendrixStore;

inline constexpr std::string_view PendrixConfigFile = "pendrix-bridge.json";
inline constexpr std::string_view PendrixStoreFile = "pendrix_bridge.db";
inline constexpr int DefaultSyncIntervalMinutes = 30;

// pendrix-bridge.json, keys in this order.
struct PendrixConfig {
  bool enabled = false;
  std::string pendrixUrl;
  std::string tenantId;
  std::string tenantName;
  std::string apiKey;      // a credential: shown only masked, never logged
  std::string hmacSecret;  // signs events; shown only masked, never logged
  std::vector<std::string> enabledModules;
  int syncIntervalMinutes = DefaultSyncIntervalMinutes;
  std::string lastSyncAt;
  int lastSyncCount = 0;
  std::string lastError;
  int queuedEvents = 0;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
  bool operator==(const PendrixConfig&) const = default;
};

// "***" for a secret of 1 to 10 characters, its first 10 and "***" for a longer one.
std::string MaskPendrixSecret(std::string_view secret);
// True when a saved secret means "keep the stored one": empty, or 3 or more characters
// ending in "***" (the masked form the dashboard shows).
bool KeepsStoredSecret(std::string_view secret);
// The address with surrounding white space and trailing "/" removed.
std::string TrimPendrixUrl(std::string_view url);

// The portal's key headers: X-Pendrix-Key, and X-Tenant-ID when the tenant is known.
http::Headers PendrixKeyHeaders(const PendrixConfig& c);
// "401 Unauthorized": the answer's status line after the protocol.
std::string PendrixStatusLine(int status);

// Which portal addresses the link talks to. The default admits https only; tests admit
// plain http to loopback through `allowLoopbackForTests`.
struct PendrixAddressRule {
  bool allowLoopbackForTests = false;
};

struct PendrixSettings {
  const platform::System* sys = &platform::System::production();
  std::string stateDirectory;  // STATE_DIRECTORY as given
  // The portal's own address, used when the settings name none.
  std::string defaultUrl = "https://portal.pendrix.com";
  PendrixAddressRule addresses;
  // Options of every client the link makes (time-outs are set per call); tests add a CA
  // file or connectTo entries here.
  http::ClientOptions client;
  // The poll's pause between status requests and its overall limit.
  std::chrono::milliseconds pollInterval{3000};
  std::chrono::milliseconds pollWindow{300000};
};

// The state directory: `stateDirectory` trimmed, or the appliance's default when empty.
std::string pendrixStateDir(const platform::System& sys, std::string_view stateDirectory);

// "VORN-" and 32 upper-case hex digits from the DMI product UUID, the machine id and the
// start of the CPU information (or the host name when none of them gives anything).
std::string computeHardwareDeviceID(const platform::System& sys);

class pendrixLink {
 public:
  explicit pendrixLink(PendrixSettings settings);
  // Stops the background tasks and waits for them.
  ~pendrixLink();
  pendrixLink(const pendrixLink&) = delete;
  pendrixLink& operator=(const pendrixLink&) = delete;

  const PendrixSettings& settings() const { return settings_; }
  const platform::System& sys() const { return *settings_.sys; }
  std::string stateDir() const { return pendrixStateDir(*settings_.sys, settings_.stateDirectory); }

  // Defaults, then the file, a sync interval below 1 as 30, and `queuedEvents` as the store
  // counts them (as read when the store cannot be opened). Never fails.
  PendrixConfig loadPendrixConfig();
  // Writes the settings whole and atomically (mode 0600): an interval of 0 or less as 30,
  // the address trimmed. The directory is made first.
  Status savePendrixConfig(PendrixConfig config);
  // Loads, applies `change`, saves, all under the settings mutex, so concurrent changes
  // (a pairing and a sync) do not undo each other.
  Status updatePendrixConfig(const std::function<void(PendrixConfig&)>& change);

  // The link's store, opened afresh with its schema up to date; the caller drops it when done.
  Result<std::unique_ptr<pendrixStore>> openPendrixDB();

  // A client with the link's options and this overall time-out.
  http::Client client(std::chrono::milliseconds timeout) const;

  // Runs `task` in the link's group: it is stopped and joined with the link.
  void startTask(std::function<void(const tasks::Context&)> task);
  // The same for a roster sync, unless one started this way is still running; false then.
  bool startSync(std::function<void(const tasks::Context&)> sync);
  // True while such a sync runs.
  bool syncRunning() const { return syncing_.load(); }

  // Wakes the queue's background delivery (an event was queued); never waits.
  void wakeDelivery() { deliveryWake_.raise(); }
  // Waits for such a wake-up or until `until`; false when `ctx` ended first.
  bool waitForDelivery(const tasks::Context& ctx, tasks::Clock::time_point until) {
    return deliveryWake_.wait(ctx, until);
  }

 private:
  PendrixConfig loadLocked();
  Status saveLocked(PendrixConfig config);

  const PendrixSettings settings_;
  std::mutex pendrixMu_;  // every load and save of the settings file
  std::atomic<bool> syncing_{false};
  tasks::Signal deliveryWake_;
  tasks::Group tasks_;    // last: stopped before anything above goes
};

}  // namespace vorn::backend
