#pragma once
// Switching the appliance's local screen between virtual consoles: 1 shows the kiosk
// dashboard, 2 the maintenance text login.
#include "errors/error.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::storageadmin {

// The console request that makes a virtual console the visible one.
inline constexpr unsigned long vtActivate = 0x5606;
inline constexpr int DashboardConsole = 1;
inline constexpr int MaintenanceConsole = 2;
// systemd's text login on the maintenance console.
inline constexpr const char* MaintenanceLoginUnit = "getty@tty2.service";

// Asks the kernel to show virtual console `terminal`; does not wait until it is visible.
Status activateConsole(const platform::System& sys, int terminal);
// The show-dashboard command: back to the kiosk's console.
Status ReturnToDashboard(const platform::System& sys);
// Starts the maintenance login and switches to it. A unit that does not start within the
// context leaves the screen where it was.
Status openMaintenanceConsole(const platform::System& sys, const tasks::Context& ctx);

}  // namespace vorn::storageadmin
