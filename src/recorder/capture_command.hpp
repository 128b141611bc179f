#pragma once
// The ffmpeg commands that read a camera, prepared the same way for every capture: bound to
// a context, SIGINT when it ends (so ffmpeg closes its files), SIGKILL 4 s later.
#include <string>
#include <vector>

#include "process/command.hpp"
#include "recorder/environment.hpp"
#include "recorder/live_profile.hpp"

namespace vorn::recorder {

// "/usr/bin/ffmpeg" with `args`, prepared like every capture.
process::Command ffmpegCommand(const Environment& env, std::vector<std::string> args);
// Reads `source`, writes the extra `output` first and the profile's preview image second.
process::Command cameraCommand(const Environment& env, const std::string& source, const std::vector<std::string>& output,
                               const std::string& live, const LiveProfile& profile);
void configureCameraCommand(const Environment& env, process::Command& command);

// How a capture ended, as the log and error sentences show it: "<nil>", "exit status 1",
// "signal: killed".
std::string describeOutcome(const process::Outcome& outcome);

}  // namespace vorn::recorder
