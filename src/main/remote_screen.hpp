#pragma once
// The operating-system files of the remote-screen kiosk (labwc with wayvnc serving the
// screen on a Unix socket), installed or repaired from the copies the executable carries.
#include <string_view>

#include "embed/tree.hpp"
#include "errors/error.hpp"
#include "platform/system.hpp"

namespace vorn::main {

// Installs the compositor and screen server from `bundle` when either is missing, puts back
// every kiosk file that differs from `assets` (paths "os/rootfs" + target), makes the screen's
// runtime directory and restarts greetd when anything changed. The first failure is returned.
Status ensureRemoteScreen(const platform::System& sys, const embed::Tree& assets, std::string_view bundle);

}  // namespace vorn::main
