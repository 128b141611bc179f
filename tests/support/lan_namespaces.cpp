/*
 * Builds and removes the pair of network namespaces by running the ip tool, and starts a Python
 * responder in the LAN one. The constructor stops at the first failed step and leaves its reason
 * in failure_, which is what ready tests and what later calls depend on. The destructor ends the
 * responder first and then deletes both namespaces.
 */
#include "support/lan_namespaces.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "process/command.hpp"

namespace vorn::testing {
namespace {

// Keeps the names of several objects in one process apart.
std::atomic<int> counter{0};

// Namespaces of a run that crashed: vkd15-<pid>-... whose process is gone.
void removeStale() {
  // With the error code, a missing /run/netns gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("vkd15-", 0) != 0) continue;
    // atol stops at the dash, so "vkd15-4711-0-app" gives 4711.
    const long pid = std::atol(name.c_str() + 6);
    // Signal 0 only tests for the process. ESRCH alone proves it gone; EPERM, for one, means it is
    // alive under another user, and its namespace must stay.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    (void)process::Command("/usr/sbin/ip", {"netns", "del", name}).run(tasks::Context().withTimeout(std::chrono::seconds(10)));
  }
}

}  // namespace

bool LanNamespaces::enter(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves only the calling thread; threads it starts afterwards inherit the namespace.
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

bool LanNamespaces::ip(const std::vector<std::string>& args) {
  auto out = process::Command("/usr/sbin/ip", args).combineOutput().run(tasks::Context().withTimeout(std::chrono::seconds(20)));
  if (!out || !out->success()) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    // The text holds the whole command and its output, as in "ip netns add NAME: ...".
    failure_ = "ip" + line + ": " + (out ? out->out : out.error().text());
    return false;
  }
  return true;
}

LanNamespaces::LanNamespaces() {
  if (!NetworkRefusal.empty()) {
    failure_ = NetworkRefusal;
    return;
  }
  removeStale();
  // Namespace names carry the whole process id; the veth ends are made inside the two
  // namespaces, so their short names cannot meet another test's.
  const std::string n = std::to_string(counter++);
  app_ = "vkd15-" + std::to_string(::getpid()) + "-" + n + "-app";
  lan_ = "vkd15-" + std::to_string(::getpid()) + "-" + n + "-lan";
  vethApp_ = "vkd15a" + n;
  vethLan_ = "vkd15l" + n;
  if (!ip({"netns", "add", app_}) || !ip({"netns", "add", lan_})) return;
  if (!ip({"link", "add", vethApp_, "netns", app_, "type", "veth", "peer", "name", vethLan_, "netns", lan_})) return;
  const std::string net = std::string(Subnet) + ".0/24";
  // The LAN end gets a route to the /24 instead of an address. Devices are added as /32, which
  // brings no subnet route, so without this one they could not reply to the appliance.
  if (!ip({"-n", app_, "link", "set", "lo", "up"}) || !ip({"-n", lan_, "link", "set", "lo", "up"}) ||
      !ip({"-n", app_, "addr", "add", std::string(ApplianceAddress) + "/24", "dev", vethApp_}) ||
      !ip({"-n", app_, "link", "set", vethApp_, "up"}) || !ip({"-n", lan_, "link", "set", vethLan_, "up"}) ||
      !ip({"-n", lan_, "route", "add", net, "dev", vethLan_}))
    return;
}

LanNamespaces::~LanNamespaces() {
  if (responder_ > 0) {
    ::kill(responder_, SIGKILL);
    // Reaps the killed child so no zombie is left; a wait interrupted by a signal is repeated.
    while (::waitpid(responder_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::string keep = failure_;
  // Both names are set before either namespace is made, so after a half-finished setup a delete
  // may simply fail. They are empty when the network was refused at the start.
  if (!app_.empty()) ip({"netns", "del", app_});
  if (!lan_.empty()) ip({"netns", "del", lan_});
  failure_ = keep;
}

bool LanNamespaces::addDevice(const std::string& address) {
  return ready() && ip({"-n", lan_, "addr", "add", address + "/32", "dev", vethLan_});
}

bool LanNamespaces::startDevices(const std::string& devicesJson) {
  if (!ready()) return false;
  // The arguments are built before the fork because a child of a threaded process should not
  // allocate memory before exec. argv points into these strings, so args must stay unchanged.
  std::vector<std::string> args = {"/usr/bin/python3", VORN_SOURCE_DIR "/tests/support/lan_devices.py", vethLan_, devicesJson};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Both ends close on exec; the copy that dup2 puts on standard output does not, so the responder
  // keeps just that one.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  const pid_t parent = ::getpid();
  const std::string path = lanPath();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would send no signal, and the changed parent id
    // shows it. The signal follows the forking thread, so that thread must outlive the responder.
    if (::getppid() != parent) ::_exit(127);
    if (!enter(path)) ::_exit(126);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    failure_ = "fork failed";
    return false;
  }
  // Stored before the wait, so the destructor also kills a responder that never became ready.
  responder_ = pid;
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(&p, 1, int(left)) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // The parent's write end is already closed, so a responder that exits early gives end of file
    // here instead of using up the 20 seconds.
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(out[0]);
  if (text.rfind("READY", 0) != 0) {
    failure_ = "device responder did not start: " + text;
    return false;
  }
  return true;
}

}  // namespace vorn::testing
