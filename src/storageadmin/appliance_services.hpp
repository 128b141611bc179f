#pragma once
// The appliance's own units and start-up files, set up each time the dashboard starts:
// the recorder's start command and the helper's unit, the reboot and update timers, the
// maintenance terminal's socket and service, and the kiosk browser's start-up file.
// Files are rewritten only when they differ, so a repeat run is cheap.
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "platform/system.hpp"

namespace vorn::storageadmin {

// The texts the executable carries for the set-up.
struct ServiceTexts {
  std::string_view updateTimer;      // only its [Timer] section is used, for a drop-in
  std::string_view terminalSocket;   // the terminal socket unit
  std::string_view terminalService;  // the terminal service template
  std::string_view chromiumStartup;  // the kiosk browser's start-up fragment
};

// The update timer's schedule drop-in built from the embedded timer unit.
Result<std::string> updateTimerDropIn(std::string_view timer);

// Each returns its first failure.
Status ensureUpdateTimers(const platform::System& sys, std::string_view timer);
Status ensureTerminalSocket(const platform::System& sys, std::string_view socket, std::string_view service);
Status ensureChromiumStartup(const platform::System& sys, std::string_view settings);

// All four steps, each run whatever the others gave; the failures joined.
Status EnsureApplianceServices(const platform::System& sys, const ServiceTexts& texts);

}  // namespace vorn::storageadmin
