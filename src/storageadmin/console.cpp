/*
 * Brings a virtual console to the front through an ioctl on the console device. The dashboard
 * needs just that switch, while maintenance first has systemd start the login unit and switches
 * after it succeeded.
 */
#include "storageadmin/console.hpp"

#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files/unique_fd.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"

namespace vorn::storageadmin {

// The header spells the number out without including the kernel's header; this stops the build if
// the two differ.
static_assert(vtActivate == VT_ACTIVATE);

Status activateConsole(const platform::System& sys, int terminal) {
  const std::string device = sys.path(platform::paths::ConsoleDevice);
  // O_NOCTTY keeps the console from becoming this process's controlling terminal.
  files::UniqueFd fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) return SystemError("open " + device, errno);
  if (::ioctl(fd.get(), vtActivate, terminal) != 0) {
    return SystemError("activate console " + std::to_string(terminal), errno);
  }
  return {};
}

Status ReturnToDashboard(const platform::System& sys) {
  return activateConsole(sys, DashboardConsole);
}

Status openMaintenanceConsole(const platform::System& sys, const tasks::Context& ctx) {
  auto run = process::Command{sys.path(platform::paths::Systemctl), {"start", MaintenanceLoginUnit}}
                 .combineOutput()
                 .outputLimit(64 << 10)
                 .run(ctx);
  if (auto st = process::Check(run); !st) {
    Error e = st.error();
    // systemctl says why on its output; the helper's log is where that belongs.
    if (run.ok() && !run->out.empty()) {
      // Keeps the first line, or the whole text when there is no newline.
      std::string said = run->out.substr(0, run->out.find('\n'));
      e = Error(e.text() + ": " + said, e.kind());
    }
    return Wrap(std::string("start ") + MaintenanceLoginUnit, std::move(e));
  }
  return activateConsole(sys, MaintenanceConsole);
}

}  // namespace vorn::storageadmin
