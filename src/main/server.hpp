#pragma once
// Start-up of the dashboard server: flags, the listen check, the router and the HTTP server.
#include <cstdint>
#include <string>
#include <vector>

#include "http/server.hpp"

namespace vorn::main {

// The loopback dashboard server's settings. Its own pages send small headers (a sign-in
// cookie at most), so a client cannot make it hold a large header buffer.
http::ServerOptions DashboardServerOptions();

// The open files the process needs: every connection its servers admit, and room for its
// databases, pipes and recordings.
std::uint64_t OpenFilesNeeded();

// Never returns normally: serving ends only with an error, logged, and status 1.
int RunDashboardServer(const std::vector<std::string>& args);

}  // namespace vorn::main
