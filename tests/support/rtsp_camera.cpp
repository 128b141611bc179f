#include "support/rtsp_camera.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vorn::testing {
namespace {

// Next to this file in the source tree (__FILE__ may be relative to the build).
std::string scriptPath() { return VORN_SOURCE_DIR "/tests/support/rtsp_camera.py"; }

}  // namespace

RtspCamera::RtspCamera(Options options) : options_(std::move(options)) {}

RtspCamera::~RtspCamera() { stop(); }

bool RtspCamera::start() {
  if (pid_ > 0) return true;
  failure_.clear();
  std::vector<std::string> args = {"/usr/bin/python3", scriptPath(), "--port", std::to_string(port_),
                                   "--user", options_.user, "--password", options_.password,
                                   "--width", std::to_string(options_.width), "--height", std::to_string(options_.height),
                                   "--fps", std::to_string(options_.fps), "--pattern", options_.pattern};
  for (const auto& p : options_.paths) {
    args.push_back("--path");
    args.push_back(p);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  if (pid == 0) {
    // The server must not outlive a test that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  pid_ = pid;

  // Wait for "READY <port>".
  std::string text;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (text.find('\n') == std::string::npos) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    char buf[128];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(out[0]);
  if (text.rfind("READY ", 0) != 0) {
    failure_ = "camera stand-in did not start: " + text;
    stop();
    return false;
  }
  port_ = std::atoi(text.c_str() + 6);
  return port_ > 0;
}

void RtspCamera::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void RtspCamera::dropClients() {
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

std::string RtspCamera::url(std::string_view path, bool withLogin) const {
  std::string u = "rtsp://";
  if (withLogin && !options_.password.empty()) u += options_.user + ":" + options_.password + "@";
  u += "127.0.0.1:" + std::to_string(port_);
  u += path;
  return u;
}

}  // namespace vorn::testing
