/*
 * Decides when the appliance may restart by itself after an install, and loads and saves the time
 * of day this rests on. Both the yes-or-no question and the forecast first ask the install state
 * whether a restart is needed, then turn the stored text into a moment of the current local day
 * and compare that with the install time and the restart window. Text is validated on reading and
 * before writing, so a malformed time is neither returned nor stored.
 */
#include "updates/reboot_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "json/read.hpp"
#include "patterns/pattern.hpp"
#include "platform/paths.hpp"

namespace vorn::updates {

const ErrorKind InvalidRebootSchedule{"invalid reboot schedule"};

namespace {

namespace paths = platform::paths;
using std::chrono::system_clock;

const patterns::Pattern& clockTime() {
  static const patterns::Pattern re("^(?:[01][0-9]|2[0-3]):[0-5][0-9]$");
  return re;
}

Error invalidSchedule(const std::string& time) {
  return Error(fmt::format("invalid reboot schedule: \"{}\"", time), &InvalidRebootSchedule);
}

// The local calendar day of `now` shifted by `days`, at hour:minute:00 local time.
TimePoint localTimeOfDay(TimePoint now, int days, int hour, int minute) {
  const time_t t = system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  // The day may run past the end of the month, because mktime normalises it: 31 January plus 1
  // becomes day 32, which is 1 February.
  tm.tm_mday += days;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  // A negative value makes mktime work out whether daylight saving applies on the target day.
  // Keeping the flag of `now` could shift the result by an hour across a clock change.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tm));
}

bool installCondition(std::string_view bootID, const InstallState& state) { return state.NeedsReboot(bootID); }

}  // namespace

bool RebootPolicy::Valid() const { return time.empty() || clockTime().fullMatch(time); }

std::optional<TimePoint> RebootPolicy::dueToday(TimePoint now) const {
  if (time.empty() || !Valid()) return std::nullopt;
  // Valid() has fixed the shape to five characters, so the digits sit at known places: "07:45"
  // gives hour 7 and minute 45.
  const int hour = (time[0] - '0') * 10 + (time[1] - '0');
  const int minute = (time[3] - '0') * 10 + (time[4] - '0');
  return localTimeOfDay(now, 0, hour, minute);
}

bool RebootPolicy::due(TimePoint now, std::string_view bootID, const InstallState& state) const {
  if (!installCondition(bootID, state)) return false;
  const auto today = dueToday(now);
  if (!today) return false;
  // With 03:00 chosen and an install at 02:00, this holds from 03:00:00 until just before
  // 03:05:00. After an install at 03:02 it stays false for the day, since 03:00 came before the
  // install.
  return *today > *state.installedAt && now >= *today && now < *today + RestartWindow;
}

std::optional<TimePoint> RebootPolicy::NextRestart(TimePoint now, std::string_view bootID,
                                                   const InstallState& state) const {
  if (!installCondition(bootID, state)) return std::nullopt;
  const auto today = dueToday(now);
  if (!today) return std::nullopt;
  // Inside the window today's time is still the answer although it has passed: at 03:04 a 03:00
  // policy gives today, at 03:05 tomorrow.
  if (*today > *state.installedAt && now < *today + RestartWindow) return today;
  const int hour = (time[0] - '0') * 10 + (time[1] - '0');
  const int minute = (time[3] - '0') * 10 + (time[4] - '0');
  return localTimeOfDay(now, 1, hour, minute);
}

Result<std::string> ReadRebootPolicy(const std::string& path) {
  auto text = files::ReadFilePrefix(path, 1024);
  if (!text) {
    if (text.error().is(files::NotFound)) return std::string("00:00");
    return text.error();
  }
  // One JSON object from the first 1024 bytes; anything after it is not looked at.
  auto doc = json::ParseFirst(*text);
  if (!doc) return Error("decode reboot policy", doc.error());
  RebootPolicy policy;
  json::Fields f(*doc, json::Mode::Lenient);
  f.get("time", policy.time);
  if (auto st = f.finish(); !st) return Error("decode reboot policy", st.error());
  // An empty time passes this check and is returned as it is, which differs from a missing file:
  // that one yields midnight.
  if (!policy.Valid()) return invalidSchedule(policy.time);
  return policy.time;
}

Result<std::string> ReadRebootPolicy(const platform::System& sys) {
  return ReadRebootPolicy(sys.path(paths::RebootPolicyFile));
}

Status SaveRebootPolicy(const platform::System& sys, const std::string& time) {
  if (!RebootPolicy{time}.Valid()) return invalidSchedule(time);
  const std::string dir = sys.path(paths::InstallDir);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SystemError("create " + dir, errno);
  return SaveJson(dir, sys.path(paths::RebootPolicyFile), json::Object().always("time", time).value());
}

}  // namespace vorn::updates
