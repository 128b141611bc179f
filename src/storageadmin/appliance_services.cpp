/*
 * Brings the appliance's systemd units, update schedule and browser settings in line with the
 * texts it is given. EnsureApplianceServices runs four parts in turn and collects their errors, so
 * a failure in one does not keep the others from running. Within the parts shown here the first
 * error ends the work, and a unit file is written before systemctl is asked to act on it.
 */
#include "storageadmin/appliance_services.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "files/atomic_file.hpp"
#include "files/directories.hpp"
#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "platform/paths.hpp"
#include "storageadmin/managed_file.hpp"
#include "storageadmin/recorder_units.hpp"
#include "storageadmin/systemctl.hpp"

namespace vorn::storageadmin {

namespace paths = platform::paths;
using namespace std::chrono_literals;

namespace {

// stat: true when present, false when absent, an error otherwise.
Result<bool> present(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return SystemError("stat " + path, errno);
}

}  // namespace

// Takes the lines between the [Timer] header and [Install]. A body of OnCalendar=daily yields the
// header, the two empty settings and then OnCalendar=daily; the order matters, since an empty
// setting clears what stands before it.
Result<std::string> updateTimerDropIn(std::string_view timer) {
  constexpr std::string_view section = "[Timer]\n";
  constexpr std::string_view next = "\n[Install]";
  const size_t start = timer.find(section);
  const size_t end = timer.find(next);
  if (start == std::string_view::npos || end == std::string_view::npos || end < start)
    return Error("embedded update timer is invalid");
  const size_t body = start + section.size();
  // The empty settings clear the schedule the operating image's timer brings.
  std::string out = "[Timer]\nOnBootSec=\nOnCalendar=\n";
  // With nothing between the headers, the newline found before [Install] is the one ending
  // [Timer], so end is body - 1. The test keeps the unsigned difference from wrapping.
  if (end > body) out += timer.substr(body, end - body);
  return out;
}

Status ensureUpdateTimers(const platform::System& sys, std::string_view timer) {
  // One 24 s limit shared by all the systemctl calls below, not 24 s for each.
  const auto ctx = tasks::Context::background().withTimeout(24s);
  if (auto st = runSystemctl(sys, ctx, {"enable", "--now", "korvel-vorn-reboot.timer"}); !st)
    return Wrap("enable restart timer", st.error());

  // Without both update files the appliance has no automatic updates.
  for (auto p : {paths::UpdateFeeds, paths::UpdatePublicKey}) {
    auto there = present(sys.path(p));
    if (!there) return there.error();
    if (!*there) return {};
  }

  auto dropIn = updateTimerDropIn(timer);
  if (!dropIn) return dropIn.error();
  const std::string path = sys.path(paths::UpdateTimerDropIn);
  // The wanted size is the read limit. A longer file fails with TooLarge, which already proves it
  // different, so like a missing file it leads to a rewrite and not to an error.
  auto current = files::ReadFile(path, dropIn->size());
  if (!current && !current.error().is(files::NotFound) && !current.error().is(files::TooLarge))
    return current.error();
  if (!current || *current != *dropIn) {
    if (auto st = files::MakeDirectory(sys.path(paths::UpdateTimerDropInDir), 0755, true); !st) return st;
    files::WriteOptions o;
    o.mode = 0644;
    o.tempPrefix = ".vorn-schedule-";
    o.syncFile = false;
    if (auto st = files::WriteReplacing(path, *dropIn, o); !st) return st;
    // systemd keeps using the old drop-in until it reloads its units, and the restart then makes
    // the timer take up the new schedule. With --no-block the restart is queued and not waited
    // for.
    if (auto st = runSystemctl(sys, ctx, {"daemon-reload"}); !st) return Wrap("reload update timer", st.error());
    if (auto st = runSystemctl(sys, ctx, {"--no-block", "restart", "korvel-vorn-update.timer"}); !st)
      return Wrap("restart update timer", st.error());
  }
  // Runs even when the drop-in was already current, so a timer that had been disabled or stopped
  // is turned on again.
  return runSystemctl(sys, ctx, {"enable", "--now", "korvel-vorn-update.timer"});
}

Status ensureTerminalSocket(const platform::System& sys, std::string_view socket, std::string_view service) {
  if (auto st = installManagedFile(sys.path(paths::TerminalSocketUnit), socket); !st) return st;
  if (auto st = installManagedFile(sys.path(paths::TerminalServiceUnit), service); !st) return st;
  const auto ctx = tasks::Context::background().withTimeout(12s);
  return runSystemctl(sys, ctx, {"enable", "--now", "korvel-vorn-terminal.socket"});
}

Status ensureChromiumStartup(const platform::System& sys, std::string_view settings) {
  auto there = present(sys.path(paths::ChromiumSettingsDir));
  if (!there) return there.error();
  if (!*there) return {};  // no kiosk browser on this appliance
  return installManagedFile(sys.path(paths::ChromiumStartup), settings);
}

Status EnsureApplianceServices(const platform::System& sys, const ServiceTexts& texts) {
  std::vector<Error> errs;
  auto keep = [&](Status st) {
    if (!st) errs.push_back(st.error());
  };
  keep(ensureRecordingCommand(sys));
  keep(ensureUpdateTimers(sys, texts.updateTimer));
  keep(ensureTerminalSocket(sys, texts.terminalSocket, texts.terminalService));
  keep(ensureChromiumStartup(sys, texts.chromiumStartup));
  return joinErrors(errs);
}

}  // namespace vorn::storageadmin
