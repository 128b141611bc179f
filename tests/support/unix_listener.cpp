/*
 * Serves connections on a Unix stream socket from one thread, with ready-made handlers that run a
 * program or hang up. The thread starts only once bind and listen have succeeded, which ok()
 * reports. stop() shuts the socket down, joins the thread and only then closes the descriptor, so
 * accept never runs on a reused number.
 */
#include "support/unix_listener.hpp"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

extern char** environ;

namespace vorn::testing {

UnixListener::UnixListener(const std::string& path, Serve serve) : serve_(std::move(serve)) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  ::unlink(path.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, hence >=; the zeroed struct supplies that byte.
  if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  if (!ok_) return;
  thread_ = std::thread([this] {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Any accept error ends the thread, including the one stop() causes.
      if (c < 0) return;
      serve_(c);
      ::close(c);
    }
  });
}

void UnixListener::stop() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  // Makes a second stop() return at once, as when the destructor follows an explicit call.
  fd_ = -1;
}

UnixListener::Serve UnixListener::spawning(std::vector<std::string> argv) {
  return [argv = std::move(argv)](int c) mutable {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made by dup2 stay open across exec, while the close-on-exec original does not
    // reach the program.
    posix_spawn_file_actions_adddup2(&fa, c, 0);
    posix_spawn_file_actions_adddup2(&fa, c, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&fa);
  };
}

UnixListener::Serve UnixListener::hangingUp() {
  return [](int c) { (void)ReadLine(c); };
}

std::string ReadLine(int fd) {
  std::string line;
  char ch;
  // Reading single bytes leaves whatever follows the line feed in the stream for the next reader.
  while (::read(fd, &ch, 1) == 1) {
    line += ch;
    if (ch == '\n') break;
  }
  return line;
}

}  // namespace vorn::testing
