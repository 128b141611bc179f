#pragma once
// The guarded restart of the appliance: never while an install holds the install lock,
// and for the scheduled kind only inside the chosen five minutes after an install.
#include "errors/error.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::updates {

// Restarts the appliance through systemd. `scheduled` restarts only when a restart is due
// and treats a busy install lock as nothing to do; a manual restart refuses while an
// update installs.
Status Reboot(const platform::System& sys, const tasks::Context& ctx, bool scheduled);

// The update-reboot-due command: a scheduled Reboot under a 15 s limit. Returns the exit
// status; an error is logged.
int RunRebootDue(const platform::System& sys);

}  // namespace vorn::updates
