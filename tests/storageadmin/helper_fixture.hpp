#pragma once
// A helper's machine in a temporary root: fake systemctl and findmnt that record their
// arguments, the recorder's account, the run and recordings directories. The fake findmnt
// names the real mount of the temporary recordings directory, so the mount check passes
// exactly as long as the opened directory is that one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mounted/mount_guard.hpp"
#include "platform/paths.hpp"
#include "storageadmin/recordings_preparation.hpp"
#include "support/temp_root.hpp"

namespace vorn::storageadmin {

namespace paths = platform::paths;

inline constexpr uid_t RecorderUid = 4242;
inline constexpr gid_t RecorderGid = 4243;

class Machine {
 public:
  Machine() : sys_(root_.system()), systemctl_(root_, paths::Systemctl), findmnt_(root_, paths::Findmnt) {
    std::filesystem::create_directories(root_.path(paths::RunDir));
    std::filesystem::create_directories(root_.path(paths::RecordingsVolume));
    std::filesystem::create_directories(root_.path("/etc/systemd/system"));
    root_.write(paths::PasswdFile,
                "root:x:0:0:root:/root:/bin/sh\n"
                "vorn-recorder:x:" + std::to_string(RecorderUid) + ":" + std::to_string(RecorderGid) +
                    "::/nonexistent:/usr/sbin/nologin\n");
    mountVolumeHere();
  }

  // The fake findmnt reports whatever is mounted at the recordings path now.
  void mountVolumeHere() {
    const int fd = ::open(root_.path(paths::RecordingsVolume).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string id = mounted::MountID(fd);
    ::close(fd);
    ASSERT_FALSE(id.empty());
    findmnt_.setBody("echo " + id);
  }

  // systemctl calls since the last look.
  std::vector<std::string> newSystemctlCalls() {
    auto all = systemctl_.callLines();
    std::vector<std::string> out(all.begin() + std::min(seen_, all.size()), all.end());
    seen_ = all.size();
    return out;
  }

  // Every entry of a directory with its content ("-> target" for a link, "/" for a folder).
  std::map<std::string, std::string> listing(std::string_view absolute) const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_.path(absolute), ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_symlink()) out[name] = "-> " + std::filesystem::read_symlink(e.path()).string();
      else if (e.is_directory()) out[name] = "/";
      else out[name] = root_.read(std::string(absolute) + "/" + name);
    }
    return out;
  }

  struct stat lstatOf(std::string_view absolute) const {
    struct stat st {};
    EXPECT_EQ(::lstat(root_.path(absolute).c_str(), &st), 0) << absolute;
    return st;
  }

  testing::TempRoot root_;
  platform::System sys_;
  testing::FakeProgram systemctl_;
  testing::FakeProgram findmnt_;
  size_t seen_ = 0;
};

class HelperMachine : public ::testing::Test, public Machine {};

}  // namespace vorn::storageadmin
