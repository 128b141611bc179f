#pragma once
// The backend install state kept in backend.json, its reader and the atomic JSON writer
// every updater state file goes through.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"

namespace vorn::updates {

using TimePoint = std::chrono::system_clock::time_point;

struct InstallState {
  uint64_t sequence = 0;       // installed backend release; 0 before the first install
  bool pending = false;        // set just before the executable is replaced
  std::string bootId;          // boot during which the release was installed
  std::optional<TimePoint> installedAt;  // nothing = the zero time (written out as year 1)

  // A backend was installed during the boot `bootID`.
  bool NeedsReboot(std::string_view bootID) const;

  // Compact JSON in the file's key order: sequence, pending, bootId (left out when
  // empty), installedAt (local time with offset, fractional seconds).
  json::Object toJson() const;
};

// Reads backend.json. A missing file is the zero state and no error. A file that fails to
// decode returns the error and leaves in `state` whatever was decoded before the fault.
Status ReadInstallState(const std::string& path, InstallState& state);

// The text of the boot id file with white space trimmed, or "" when unreadable.
std::string BootID(const platform::System& sys);

// Atomic state-file write: a temporary ".vorn-state-*" in `directory`, the value as compact
// JSON with a final newline, mode 0644, fsync, rename over `path`, fsync of the directory.
Status SaveJson(const std::string& directory, const std::string& path, const json::Value& value);
// SaveJson into the file's own directory.
Status WriteState(const std::string& path, const InstallState& state);
// Opens the directory read-only and fsyncs it.
Status SyncDir(const std::string& path);

// Time texts of the state files: RFC 3339 with nanoseconds (trailing zeros dropped) in the
// local zone; the zero time is "0001-01-01T00:00:00Z".
std::string FormatStateTime(const std::optional<TimePoint>& t);
Result<std::optional<TimePoint>> ParseStateTime(std::string_view text);

}  // namespace vorn::updates
