#pragma once
// Mount tests run in a private mount namespace entered before main (unshare(2) needs a
// single-threaded process), so nothing they mount is seen outside the test process and
// everything vanishes with it. Where the kernel refuses, tests skip with the reason.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vorn::testing {

inline std::string enterPrivateMounts() {
  if (::geteuid() != 0) return "mount tests need root";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) refused: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private refused: ") + std::strerror(errno);
  return {};
}

// Empty when the process is in its own mount namespace, else why not.
inline const std::string MountRefusal = enterPrivateMounts();

#define VORN_REQUIRE_PRIVATE_MOUNTS()                                                  \
  do {                                                                                 \
    if (!::vorn::testing::MountRefusal.empty()) GTEST_SKIP() << ::vorn::testing::MountRefusal; \
  } while (0)

// A tmpfs mounted at `dir` (created when missing) for the life of the object.
class Tmpfs {
 public:
  explicit Tmpfs(std::string dir, std::string options = "size=16m") : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0)
      failure_ = std::string("mount tmpfs: ") + std::strerror(errno);
    else
      mounted_ = true;
  }
  ~Tmpfs() { unmount(true); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& failure() const { return failure_; }
  bool remount(const std::string& options) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }
  bool remountReadOnly() {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Lazy unmount works while files are open on the volume, as when a disk is pulled.
  bool unmount(bool lazy = false) {
    if (!mounted_) return true;
    if (::umount2(dir_.c_str(), lazy ? MNT_DETACH : 0) != 0) return false;
    mounted_ = false;
    return true;
  }

 private:
  std::string dir_;
  std::string failure_;
  bool mounted_ = false;
};

}  // namespace vorn::testing
