#pragma once
// The daily restart time after updates (reboot.json), and when a scheduled restart is due.
#include <optional>
#include <string>

#include "errors/error.hpp"
#include "platform/system.hpp"
#include "updates/install_state.hpp"

namespace vorn::updates {

// Margin after the chosen time during which a scheduled restart still happens.
inline constexpr std::chrono::seconds RestartWindow{300};

extern const ErrorKind InvalidRebootSchedule;  // "invalid reboot schedule"

struct RebootPolicy {
  std::string time;  // "HH:MM" in the local zone, or empty: never restart on its own

  // Empty, or a 24-hour time HH:MM.
  bool Valid() const;

  // When the next scheduled restart happens, or nothing when none is coming.
  std::optional<TimePoint> NextRestart(TimePoint now, std::string_view bootID, const InstallState& state) const;

  // Today's restart time in the local zone, or nothing for an empty policy.
  std::optional<TimePoint> dueToday(TimePoint now) const;
  // A scheduled restart should happen at `now`.
  bool due(TimePoint now, std::string_view bootID, const InstallState& state) const;
};

// The policy time in the file at `path`: a missing file means "00:00".
Result<std::string> ReadRebootPolicy(const std::string& path);
// ReadRebootPolicy of the appliance's reboot.json.
Result<std::string> ReadRebootPolicy(const platform::System& sys);
// Writes reboot.json atomically, creating the install directory when missing.
Status SaveRebootPolicy(const platform::System& sys, const std::string& time);

}  // namespace vorn::updates
