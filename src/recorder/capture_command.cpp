/*
 * Builds the ffmpeg commands for captures and words their outcomes. Every command made here passes
 * through configureCameraCommand, so signal handling and the discarded standard error are the same
 * for each; a caller with a command of its own can apply that step directly.
 */
#include "recorder/capture_command.hpp"

#include <signal.h>

#include <cctype>
#include <cstring>

#include "platform/paths.hpp"
#include "text/ascii.hpp"

namespace vorn::recorder {

void configureCameraCommand(const Environment& env, process::Command& command) {
  // No capture outlives a recorder that is killed, and none sees signals meant for it.
  command.stderrTo(process::Output::Discard)
      .interruptFirst(env.timing.interruptGrace)
      .ownProcessGroup()
      .parentDeathSignal(SIGKILL);
}

process::Command ffmpegCommand(const Environment& env, std::vector<std::string> args) {
  process::Command c(env.sys.path(platform::paths::Ffmpeg), std::move(args));
  configureCameraCommand(env, c);
  return c;
}

process::Command cameraCommand(const Environment& env, const std::string& source, const std::vector<std::string>& output,
                               const std::string& live, const LiveProfile& profile) {
  return ffmpegCommand(env, cameraArgs(source, output, live, profile));
}

// stoppedBy is not consulted, so a capture we interrupted is described by how it really ended.
// Signal 9 becomes "signal: killed", as strsignal's "Killed" gets a lower-case first letter.
std::string describeOutcome(const process::Outcome& outcome) {
  if (outcome.exited) return outcome.exitCode == 0 ? "<nil>" : "exit status " + std::to_string(outcome.exitCode);
  if (outcome.signal != 0) {
    std::string name = ::strsignal(outcome.signal);
    if (!name.empty()) name[0] = text::Lower(name[0]);
    return "signal: " + name;
  }
  return "<nil>";
}

}  // namespace vorn::recorder
