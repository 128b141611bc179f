#pragma once
// Start-up of the dashboard server: flags, the listen check, the router and the HTTP server.
#include <string>
#include <vector>

namespace vorn::main {

// Never returns normally: serving ends only with an error, logged, and status 1.
int RunDashboardServer(const std::vector<std::string>& args);

}  // namespace vorn::main
