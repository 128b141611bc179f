#pragma once
// What this program is: its build identifier, platform and the installed backend release.
#include <cstdint>
#include <string>

#include "platform/system.hpp"

namespace vorn::backend {

// The larger of /etc/korvel-vorn-backend-release and the install state's sequence.
uint64_t installedBackendRelease(const platform::System& sys, uint64_t stateSequence);

// The build identifier (UTC time stamp, "-", 16 hex digits) and "os/arch".
const std::string& BuildID();
const std::string& BuildPlatform();

}  // namespace vorn::backend
