#pragma once
// The dashboard's maintenance terminal: a browser WebSocket joined to the privileged
// terminal session socket. Browser messages (a type byte and its body) go to the session
// with a 2-byte big-endian length in front; the session's raw output comes back as binary
// messages of at most 8192 bytes.
#include <chrono>
#include <cstddef>

#include "http/handler.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

struct RouterState;
struct RouteAccess;
// The terminal's route: the local appliance only, the upgrade request included.
extern const RouteAccess TerminalAccess;

struct TerminalBridgeTimings {
  std::chrono::milliseconds connect{1000};       // reaching the session socket
  std::chrono::milliseconds handshake{5000};     // answering the upgrade
  std::chrono::milliseconds write{5000};         // each write, either way
  std::chrono::milliseconds closeMessage{1000};  // the close 1000 at the end of the session
};

// Largest browser message; one more byte ends the connection.
inline constexpr std::size_t TerminalMessageLimit = 65535;
// Largest output message to the browser.
inline constexpr std::size_t TerminalOutputChunk = 8192;

// GET /api/system/terminal: only for the appliance's own dashboard (a loopback peer with
// the dashboard's Origin), only as a WebSocket upgrade.
http::Handler maintenanceTerminal(const platform::System& sys, TerminalBridgeTimings timings = {});
// The route table's maker of that handler.
http::Handler maintenanceTerminalHandler(RouterState& s);

}  // namespace vorn::backend
