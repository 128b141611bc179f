/*
 * Checks that OpenRoot accepts a path only when a volume is mounted exactly there, and that
 * IsCurrent tells whether an open descriptor still belongs to the mount now visible at that path.
 * The first two tests work on plain directories. The others mount tmpfs volumes in a private mount
 * namespace, and are skipped where that is refused. They then unmount, remount or stack volumes
 * while handles stay open.
 */
#include "mounted/mount_guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mounted/private_mounts.hpp"
#include "support/temp_root.hpp"

namespace vorn::mounted {
namespace {
namespace fs = std::filesystem;
using testing::Tmpfs;

class MountGuard : public ::testing::Test {
 protected:
  // Only the path is made up here; nothing exists at it until a test creates the directory or a
  // Tmpfs does so while mounting.
  void SetUp() override { target = (tmp.dir() / "srv/volume").string(); }
  testing::TempRoot tmp;
  std::string target;
};

TEST_F(MountGuard, PlainDirectoryIsNotMounted) {
  fs::create_directories(target);
  auto r = OpenRoot(target);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(NotMounted));
  EXPECT_EQ(r.error().text(), "volume is not mounted");
}

// A missing path must stay distinguishable from an unmounted one, so the system's ENOENT comes
// through instead of NotMounted.
TEST_F(MountGuard, MissingTargetGivesTheOpenError) {
  auto r = OpenRoot(target);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().is(NotMounted));
  EXPECT_EQ(r.error().errnum(), ENOENT);
}

TEST_F(MountGuard, MountPointIsAcceptedOnlyUnderItsOwnName) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  Tmpfs vol(target);
  ASSERT_EQ(vol.failure(), "");
  fs::create_directories(target + "/inner");
  fs::create_symlink(target, tmp.dir() / "link-to-volume");

  auto r = OpenRoot(target);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(IsCurrent(target, r->fd()));
  auto inner = r->open("inner", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(inner.ok());
  // The descriptor need not be the volume's top directory: one for a directory below it counts as
  // current too, as long as it is on the same mount.
  EXPECT_TRUE(IsCurrent(target, inner->get()));

  // All three lead to the mounted volume, but by a link, a directory below the mount point, and a
  // trailing slash. The name has to match the mount point exactly, so the last one fails although
  // it opens the same directory.
  for (const std::string& other : {(tmp.dir() / "link-to-volume").string(), target + "/inner", target + "/"}) {
    auto o = OpenRoot(other);
    ASSERT_FALSE(o.ok()) << other;
    EXPECT_TRUE(o.error().is(NotMounted)) << other;
  }
  EXPECT_FALSE(IsCurrent(target + "/", r->fd()));
}

TEST_F(MountGuard, HeldDirectoryStopsBeingCurrentWhenTheVolumeGoes) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  auto vol = std::make_unique<Tmpfs>(target);
  ASSERT_EQ(vol->failure(), "");
  auto r = OpenRoot(target);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(IsCurrent(target, r->fd()));

  // Lazy unmount, as when a disk is pulled while files are open on it.
  ASSERT_TRUE(vol->unmount(true));
  EXPECT_FALSE(IsCurrent(target, r->fd()));
  // With the volume gone, the directory that Tmpfs created underneath shows again, so the path
  // opens but is no mount point.
  EXPECT_TRUE(OpenRoot(target).error().is(NotMounted));

  // The same path mounted again is another mount: the old handle stays stale.
  Tmpfs again(target);
  // The earlier unmount cleared the flag in vol, so its destructor will not detach anything
  // mounted here later.
  ASSERT_EQ(again.failure(), "");
  EXPECT_FALSE(IsCurrent(target, r->fd()));
  auto fresh = OpenRoot(target);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(IsCurrent(target, fresh->fd()));
}

TEST_F(MountGuard, LowerOfTwoStackedVolumesIsNotCurrent) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  Tmpfs lower(target);
  ASSERT_EQ(lower.failure(), "");
  auto held = OpenRoot(target);
  ASSERT_TRUE(held.ok());
  Tmpfs upper(target);
  ASSERT_EQ(upper.failure(), "");
  // held still refers to the lower volume, which is mounted but covered, so being mounted is not
  // enough to be current.
  EXPECT_FALSE(IsCurrent(target, held->fd()));
  auto top = OpenRoot(target);
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(IsCurrent(target, top->fd()));
  // Once the upper one goes, the lower one shows again and is current once more.
  top->close();
  // This unmount is not lazy and would fail as busy with a descriptor open on the upper volume,
  // hence the close before it. held is on the lower one and does not matter.
  ASSERT_TRUE(upper.unmount());
  EXPECT_TRUE(IsCurrent(target, held->fd()));
}

// The link's target exists and is a directory, so the three failures are refusals to leave the
// volume and not missing files.
TEST_F(MountGuard, LinkOnTheVolumePointingOutsideIsNotFollowed) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  Tmpfs vol(target);
  ASSERT_EQ(vol.failure(), "");
  tmp.write("/system-disk/secret", "x");
  fs::create_symlink(tmp.dir() / "system-disk", target + "/escape");
  auto r = OpenRoot(target);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->open("escape/secret", O_RDONLY).ok());
  EXPECT_FALSE(r->openRoot("escape").ok());
  EXPECT_FALSE(r->create("escape/new", 0600).ok());
  EXPECT_FALSE(fs::exists(tmp.dir() / "system-disk/new"));
}

}  // namespace
}  // namespace vorn::mounted
