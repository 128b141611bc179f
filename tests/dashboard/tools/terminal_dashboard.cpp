// The appliance-mode dashboard with its real terminal bridge, and the real
// `korvel-vorn terminal-session` behind the terminal socket, for the terminal page's browser
// test. It must start in a private mount namespace of its own (VORN_TERMINAL_OUTER_NAMESPACE
// holds its starter's), where a stand-in login program is bound over the real one and /run
// is a tmpfs. Prints the dashboard's address and runs until its standard input closes.
//
//   unshare --mount vorn_terminal_dashboard /path/to/korvel-vorn
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "backend/shell/router.hpp"
#include "embedded/assets.hpp"
#include "http/server.hpp"
#include "main/embedded_files.hpp"
#include "platform/paths.hpp"
#include "support/mount_namespace.hpp"
#include "support/temp_root.hpp"
#include "support/unix_listener.hpp"

using namespace vorn;

namespace {

// Greets like a login prompt, takes a name, then in raw mode takes a 40000-byte paste and
// ends the session.
constexpr const char* LoginScript = R"sh(#!/bin/sh
printf 'stand-in login: '
read -r name
echo "welcome $name"
/usr/bin/stty raw -echo
/usr/bin/head -c 40000 >/dev/null
printf 'pasted 40000\r\n'
exit 0
)sh";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vorn_terminal_dashboard KORVEL_VORN\n";
    return 2;
  }
  const char* outer = std::getenv("VORN_TERMINAL_OUTER_NAMESPACE");
  // Never mount anything in the namespace we were started from.
  if (!outer || !testing::inPrivateMountNamespace(outer)) {
    std::cerr << "not in a private mount namespace\n";
    return 3;
  }
  if (!testing::mountOrNote("none", "/", nullptr, MS_REC | MS_PRIVATE) ||
      !testing::mountOrNote("tmpfs", "/run", "tmpfs", 0))
    return 4;
  const std::string script = "/run/vorn-terminal-browser/login";
  std::filesystem::create_directories("/run/vorn-terminal-browser");
  std::ofstream(script) << LoginScript;
  ::chmod(script.c_str(), 0755);
  if (!testing::mountOrNote(script.c_str(), std::string(platform::paths::Login).c_str(), nullptr, MS_BIND)) return 4;

  testing::TempRoot root;
  const platform::System sys = root.system();
  testing::UnixListener sessions(root.path(platform::paths::TerminalSocket),
                                 testing::UnixListener::spawning({argv[1], "terminal-session"}));
  if (!sessions.ok()) return 5;

  auto ui = embedded::assets().sub("dashboard");
  if (!ui) {
    std::cerr << ui.error().text() << "\n";
    return 5;
  }
  backend::DashboardOptions options;
  options.sys = &sys;
  options.stateDirectory = (root.dir() / "state").string();
  options.runtimeDirectory = "/tmp/elsewhere";
  std::filesystem::create_directories(options.stateDirectory);
  http::Server server(backend::HandlerWithPairing(main::asFileSystem(*ui), false, nullptr, options));
  auto bound = server.listen("127.0.0.1:0");
  if (!bound) {
    std::cerr << bound.error().text() << "\n";
    return 5;
  }
  std::cout << *bound << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.shutdown();
  sessions.stop();
  return 0;
}
