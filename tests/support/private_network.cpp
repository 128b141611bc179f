#include "support/private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>

namespace vorn::testing {

bool bringUpLoopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
            (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) ::close(fd);
  return up;
}

namespace {
std::atomic<bool> entered{false};

std::string enterOnce() {
  if (::geteuid() != 0) return "needs root for private mount and network namespaces";
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare refused: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private refused: ") + std::strerror(errno);
  if (!bringUpLoopback()) return "cannot bring up loopback in the new network namespace";
  entered = true;
  return {};
}

}  // namespace

std::string enterPrivateNetworkAndMounts() {
  // Several files of one test binary may ask before main; the first asks for all.
  static const std::string why = enterOnce();
  return why;
}

bool inPrivateNetwork() {
  if (entered) return true;
  // Namespaces entered some other way (unshare(1) around the test): compare with process 1,
  // where that can be read, and with the one the whole suite shares (scripts/test runs every
  // test in one namespace of its own), which is no more this test's own than the machine's.
  std::error_code a, b;
  auto own = std::filesystem::read_symlink("/proc/self/ns/net", a);
  auto first = std::filesystem::read_symlink("/proc/1/ns/net", b);
  const char* suite = std::getenv("VORN_SUITE_NET");
  if (suite && own.string() == suite) return false;
  return !a && !b && own != first;
}

}  // namespace vorn::testing
