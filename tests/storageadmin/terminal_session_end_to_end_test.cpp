// `korvel-vorn terminal-session` as the terminal socket starts it: the connection is standard
// input and output. Runs as root inside a private mount namespace, where the login program
// is a small script bound over the real one, and where the real login (which may write the
// journal, utmp and btmp) has tmpfs over /run and /var/log, so nothing on the machine itself
// is touched.
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "process/command.hpp"
#include "storageadmin/terminal_frames.hpp"
#include "support/mount_namespace.hpp"
#include "support/missing.hpp"

extern char** environ;

namespace vorn::storageadmin {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const InnerFlag = "VORN_TERMINAL_E2E_NAMESPACE";
const char* const Scratch = "/run/vorn-terminal-e2e";

// Waits for a first line so the size frame sent before it has been applied, then reports
// the terminal's size and the line, and echoes the rest.
constexpr const char* LoginScript = R"sh(#!/bin/sh
read -r line
/usr/bin/stty size
echo "got:$line"
exec /bin/cat
)sh";


std::string be16(unsigned v) { return {char(v >> 8), char(v & 0xff)}; }
std::string keysFrame(std::string_view k) {
  return be16(unsigned(k.size() + 1)) + char(TerminalInputFrame) + std::string(k);
}
std::string sizeFrame(unsigned columns, unsigned rows) {
  return be16(5) + char(TerminalSizeFrame) + be16(columns) + be16(rows);
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(TerminalSessionEndToEnd, ServesTheLoginProgramOverTheConnection) {
  if (std::getenv(InnerFlag)) GTEST_SKIP() << "this is the inner run";
  if (::geteuid() != 0) VORN_SKIP_MISSING() << "needs root for a private mount namespace";
  auto inner = testing::runInPrivateMountNamespace(InnerFlag, "TerminalSessionEndToEnd.InsidePrivateMountNamespace", 60s);
  if (inner.refused) VORN_SKIP_MISSING() << inner.output;
  EXPECT_TRUE(inner.exitedZero) << inner.output;
  EXPECT_TRUE(inner.passedOne) << inner.output;
}

TEST(TerminalSessionEndToEnd, RealLoginReachesItsPrompt) {
  if (std::getenv(InnerFlag)) GTEST_SKIP() << "this is the inner run";
  if (::geteuid() != 0) VORN_SKIP_MISSING() << "needs root for a private mount namespace";
  if (!std::filesystem::exists(std::string(paths::Login))) GTEST_SKIP() << "no login program here";
  auto inner = testing::runInPrivateMountNamespace(InnerFlag, "TerminalSessionEndToEnd.RealLoginInsidePrivateMountNamespace", 60s);
  if (inner.refused) VORN_SKIP_MISSING() << inner.output;
  EXPECT_TRUE(inner.exitedZero) << inner.output;
  EXPECT_TRUE(inner.passedOne) << inner.output;
}

// Reads from `fd` into `out` until `done(out)` holds or the deadline passes.
template <class Done>
bool readUntil(int fd, std::string& out, Done done, Clock::duration within = 20s) {
  const auto until = Clock::now() + within;
  while (!done(out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, std::size_t(n));
  }
  return true;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// Starts `korvel-vorn terminal-session` on one end of a new socket pair; the other end is
// returned in `mine`.
pid_t startSession(int& mine) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  mine = pair[0];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pair[1], 0);
  posix_spawn_file_actions_adddup2(&fa, pair[1], 1);
  char exe[] = VORN_EXECUTABLE;
  char role[] = "terminal-session";
  char* argv[] = {exe, role, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pair[1]);
  return spawned == 0 ? pid : -1;
}

// Waits up to 20 s for the session to end; kills it when it does not.
bool reaped(pid_t pid, int& status) {
  const auto until = Clock::now() + 20s;
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  if (r == pid) return true;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

TEST(TerminalSessionEndToEnd, InsidePrivateMountNamespace) {
  const char* outer = std::getenv(InnerFlag);
  if (!outer) GTEST_SKIP() << "runs only when started inside its own mount namespace";
  // Never mount anything in the namespace we were started from.
  ASSERT_TRUE(testing::inPrivateMountNamespace(outer)) << "not in a private mount namespace";
  if (!testing::mountOrNote("none", "/", nullptr, MS_REC | MS_PRIVATE)) GTEST_SKIP() << "mount propagation refused";
  if (!testing::mountOrNote("tmpfs", "/run", "tmpfs", 0)) GTEST_SKIP() << "tmpfs mounts refused";
  std::filesystem::create_directories(Scratch);
  const std::string script = std::string(Scratch) + "/login";
  std::ofstream(script) << LoginScript;
  ::chmod(script.c_str(), 0755);
  if (!testing::mountOrNote(script.c_str(), std::string(paths::Login).c_str(), nullptr, MS_BIND))
    GTEST_SKIP() << "bind mounts refused";

  int mine = -1;
  const pid_t pid = startSession(mine);
  ASSERT_GT(pid, 0);

  std::string out;
  EXPECT_TRUE(sendAll(mine, sizeFrame(100, 30) + keysFrame("go\n")));
  EXPECT_TRUE(readUntil(mine, out, [](const std::string& s) { return s.find("got:go") != std::string::npos; }))
      << out;
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  // The terminal echoes the line and cat repeats it.
  EXPECT_TRUE(sendAll(mine, keysFrame("ping\n")));
  EXPECT_TRUE(readUntil(mine, out, [](const std::string& s) { return count(s, "ping") >= 2; })) << out;

  // Closing the connection ends the session: the terminal is hung up and the login reaped.
  ::close(mine);
  int status = 0;
  ASSERT_TRUE(reaped(pid, status)) << "the session did not end after the connection closed";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TerminalSessionEndToEnd, RealLoginInsidePrivateMountNamespace) {
  const char* outer = std::getenv(InnerFlag);
  if (!outer) GTEST_SKIP() << "runs only when started inside its own mount namespace";
  ASSERT_TRUE(testing::inPrivateMountNamespace(outer)) << "not in a private mount namespace";
  if (!testing::mountOrNote("none", "/", nullptr, MS_REC | MS_PRIVATE)) GTEST_SKIP() << "mount propagation refused";
  for (const char* dir : {"/run", "/var/log"})
    if (!testing::mountOrNote("tmpfs", dir, "tmpfs", 0)) GTEST_SKIP() << "tmpfs mounts refused";

  int mine = -1;
  const pid_t pid = startSession(mine);
  ASSERT_GT(pid, 0);
  std::string out;
  EXPECT_TRUE(readUntil(mine, out, [](const std::string& s) { return s.find("login: ") != std::string::npos; })) << out;
  // Hanging up at the prompt ends the session.
  ::close(mine);
  int status = 0;
  ASSERT_TRUE(reaped(pid, status)) << "the session did not end after the connection closed";
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

}  // namespace
}  // namespace vorn::storageadmin
