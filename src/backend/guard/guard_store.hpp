#pragma once
// The Guard monitor's persistent state: rules, motion masks, the incident list and the
// still references learned for each rule's current schedule window, all in one state.json
// in the Guard directory, rewritten whole on every change. The dashboard's services open the
// monitor once, at start-up, so a damaged file keeps Guard unavailable until restart.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/guard/guard_events.hpp"
#include "backend/guard/guard_rules.hpp"
#include "errors/error.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "json/value.hpp"
#include "platform/system.hpp"
#include "tasks/signal.hpp"

namespace vorn::backend {

inline constexpr std::size_t MaxGuardRules = 16;
// Bytes of the 160 x 90 luma image a reference holds.
inline constexpr std::size_t GuardReferenceBytes = 160 * 90;
// The largest state file read back; 16 rules, 200 incidents and 16 references fit easily.
inline constexpr std::size_t MaxGuardStateBytes = 8 * 1024 * 1024;

struct guardMask {
  std::string id;
  std::string camera;
  std::string name;
  std::vector<guardPoint> points;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct guardReference {
  std::string cycle;
  std::string pixels;  // raw luma bytes; base64 in JSON

  json::Object toJson() const;
};

// A rule's sampling state (memory only): the served fields, then the sampling loop's own.
struct guardRuntime {
  std::string status;
  int changePercent = 0;
  std::chrono::system_clock::time_point sampledAt{};

  std::string cycle;      // the schedule window these fields belong to
  std::string candidate;  // arming: the frame the next ones must stay close to
  int stable = 0;         // arming: passes in a row within 5 % of the candidate
  std::string previous;   // the last frame compared
  std::chrono::system_clock::time_point since{};  // start of the run above the threshold; zero when none
  std::chrono::system_clock::time_point last{};   // the rule's last alert; zero when none
  bool triggered = false;  // alerted, and the change has not yet fallen below half the threshold

  json::Object toJson() const;
};

struct guardStore {
  std::vector<guardRule> rules;
  std::vector<guardMask> masks;
  // Incidents, oldest first, at most MaxGuardEvents.
  std::vector<guardEvent> events;
  std::map<std::string, guardReference> references;
  std::int64_t sequence = 0;

  json::Object toJson() const;
};

// The store in `text`; an error when it is not a Guard state (a reference whose pixels are
// not base64 included).
Result<guardStore> readGuardStore(std::string_view text);

// Replaces `destination` whole: a ".guard-<digits>" file of mode 0600 beside it, written,
// fsynced, renamed over it; the temporary file never stays behind.
Status guardWrite(const std::string& destination, std::string_view bytes);

// The Guard directory: "guard" inside the state directory.
std::string guardDirectory(std::string_view stateDirectory);

class guardMonitor {
 public:
  // Opens the Guard directory below `stateDirectory`; nothing when Guard is unavailable
  // (no state directory, the directory cannot be made, state.json unreadable or damaged).
  static std::shared_ptr<guardMonitor> open(const platform::System& sys, std::string_view stateDirectory);

  const platform::System sys;  // a copy: the monitor may outlive the seam it was opened with
  const std::string directory;

  // Guards every field below and the files of the Guard directory while they are replaced.
  std::mutex mu;
  guardStore state;
  std::map<std::string, guardRuntime> runtime;
  std::string cloudStatus;
  // Raised after each recorded incident: the cloud sender runs at once instead of at its tick.
  tasks::Signal cloudWake;

  // Writes state.json from `state`; the caller holds `mu`.
  Status persist();

  guardMonitor(const platform::System& sys, std::string directory, guardStore state);

  // Finished clips for the clip worker; last, so the worker is stopped and joined before
  // the rest goes (its destructor does it).
  guardClipWorker clips;
};

}  // namespace vorn::backend
