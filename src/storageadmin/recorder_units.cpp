/*
 * Keeps the helper's service unit and the recorder's drop-in on disk equal to the texts below, and
 * makes systemd take up a change. The comparison with the old files decides whether systemd is
 * touched at all.
 */
#include "storageadmin/recorder_units.hpp"

#include <chrono>

#include "files/directories.hpp"
#include "files/read_file.hpp"
#include "platform/paths.hpp"
#include "storageadmin/managed_file.hpp"
#include "storageadmin/systemctl.hpp"

namespace vorn::storageadmin {

namespace paths = platform::paths;

// Compared with the installed file as a whole, so any edit to this text, even in spacing, leads to
// a reload and a restart of running recorders on the next call.
const std::string_view HelperUnitText =
    "[Unit]\n"
    "Description=Korvel Vorn authorized local appliance administration\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/korvel-vorn storage-helper\n"
    "StandardInput=socket\n"
    "StandardOutput=socket\n"
    "StandardError=journal\n"
    "RuntimeMaxSec=35min\n";

// The empty ExecStart clears whatever start command the base unit brings.
const std::string_view RecorderDropInText =
    "[Service]\n"
    "ExecStart=\n"
    "ExecStart=/usr/local/bin/korvel-vorn record-camera %i\n";

namespace {

// Whether the file holds exactly `text`; unreadable or missing counts as different.
bool holds(const std::string& path, std::string_view text) {
  auto current = files::ReadFile(path, text.size());
  return current && *current == text;
}

}  // namespace

Status ensureRecordingCommand(const platform::System& sys) {
  const std::string unit = sys.path(paths::HelperUnit);
  // Has to be read before the install below, after which the file would match and the change would
  // go unnoticed.
  const bool unitChanged = !holds(unit, HelperUnitText);
  if (auto st = installManagedFile(unit, HelperUnitText); !st) return st;
  const std::string dir = sys.path(paths::RecorderDropInDir);
  if (auto st = files::MakeDirectory(dir, 0755, true); !st) return st;
  const std::string dropIn = sys.path(paths::RecorderDropIn);
  // A changed helper unit needs a reload too, so a current drop-in alone does not end the work.
  if (!unitChanged && holds(dropIn, RecorderDropInText)) return {};
  if (auto st = installManagedFile(dropIn, RecorderDropInText); !st) return st;

  const auto ctx = tasks::Context::background().withTimeout(std::chrono::seconds(5));
  if (auto st = runSystemctl(sys, ctx, {"daemon-reload"}); !st) return st;
  // The reload comes first, or the recorders would restart with the old command. try-restart
  // leaves stopped units alone, and --no-block returns once the job is queued.
  return runSystemctl(sys, ctx, {"--no-block", "try-restart", "korvel-vorn-record@*.service"});
}

}  // namespace vorn::storageadmin
