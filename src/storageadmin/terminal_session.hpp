#pragma once
// One maintenance terminal session: the system's login program on a new pseudo-terminal,
// joined to a connection that carries the bridge's frames in and raw terminal output out.
#include <chrono>

#include "errors/error.hpp"
#include "platform/system.hpp"

namespace vorn::storageadmin {

inline constexpr int InitialTerminalColumns = 80;
inline constexpr int InitialTerminalRows = 24;
// How long the login program has to leave after the hang-up before it is killed.
inline constexpr std::chrono::milliseconds TerminalHangupGrace{3000};

struct TerminalOptions {
  std::chrono::milliseconds hangupGrace = TerminalHangupGrace;
};

// Serves the session until the terminal closes (the user logged out), the input ends or
// breaks the frame rules, or writing the output fails; then hangs up the terminal and reaps
// the login program, killing it after the grace period. The error is only for a login
// program that could not be started. `input` and `output` are made non-blocking and are
// left open.
Status ServeTerminal(const platform::System& sys, int input, int output, const TerminalOptions& options = {});

}  // namespace vorn::storageadmin
