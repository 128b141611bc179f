#pragma once
// A USB drive for export tests, in the test's private mount namespace: a tmpfs that a fake
// lsblk lists as a USB disk with one partition (/dev/sdz1), a stand-in for mount that binds
// that tmpfs wherever the helper asks, and the real umount at the seam's path.
#include <memory>
#include <string>
#include <string_view>

#include "exportusb/volumes.hpp"
#include "mounted/private_mounts.hpp"
#include "platform/paths.hpp"
#include "support/fake_lsblk.hpp"
#include "support/temp_root.hpp"

namespace vorn::testing {

class UsbDrive {
 public:
  // lsblk's listing of the drive with its partition's file system and mount points.
  static std::string listing(std::string_view format, std::string_view mountpoints = "null") {
    return R"({"blockdevices":[{"path":"/dev/sdz","type":"disk","tran":"usb","size":64000000,"ro":false,"maj:min":"8:240","model":"Stick","serial":"S9","mountpoints":[null],"children":[)"
           R"({"path":"/dev/sdz1","type":"part","size":64000000,"ro":false,"maj:min":"8:241","fstype":")" +
           std::string(format) + R"(","uuid":"AB12-CD34","partuuid":"p-1","label":"CLIPS","mountpoints":[)" +
           std::string(mountpoints) + "]}]}]}";
  }
  // The volume id the dashboard and the helper know the drive by.
  static std::string id(std::string_view format = "exfat") {
    auto v = exportusb::VolumesFrom(listing(format), "");
    return v && !v->empty() ? v->front().ID : std::string();
  }

  explicit UsbDrive(const TempRoot& root, std::string_view format = "exfat", std::string options = "size=16m")
      : root_(root), lsblk(root), mount(root, platform::paths::Mount), umount(root, platform::paths::Umount,
                                                                              "exec /usr/bin/umount \"$@\"") {
    root.write(platform::paths::Fstab, "# nothing\n");
    lsblk.setListing(listing(format));
    bindHere();
    replace(std::move(options));
  }

  // A new, empty tmpfs with these mount options in place of the drive.
  void replace(std::string options) {
    tmpfs_.reset();
    tmpfs_ = std::make_unique<Tmpfs>(dir(), std::move(options));
  }
  // The mount stand-in binds the drive again (after a test changed its body).
  void bindHere() { mount.setBody("exec /usr/bin/mount --bind \"" + dir() + "\" \"$8\""); }

  std::string dir() const { return root_.dir().string() + "/usb-drive"; }
  std::string folder() const { return dir() + "/Korvel Vorn OS"; }
  const std::string& failure() const { return tmpfs_->failure(); }

 private:
  const TempRoot& root_;

 public:
  FakeLsblk lsblk;
  FakeProgram mount;
  FakeProgram umount;

 private:
  std::unique_ptr<Tmpfs> tmpfs_;
};

}  // namespace vorn::testing
