#pragma once
// The units this helper owns: its own per-connection service template and the drop-in that
// gives the recorder's template unit its start command.
#include <string_view>

#include "errors/error.hpp"
#include "platform/system.hpp"

namespace vorn::storageadmin {

extern const std::string_view HelperUnitText;
extern const std::string_view RecorderDropInText;

// Installs both when they differ; after a change reloads systemd and restarts running
// recorders so they pick up the start command. Nothing runs when both are current.
Status ensureRecordingCommand(const platform::System& sys);

}  // namespace vorn::storageadmin
