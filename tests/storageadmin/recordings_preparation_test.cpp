/*
 * Checks how prepareRecordings() gives the recorder its folder on the assigned volume, or refuses
 * with a sentence and changes nothing. prepare() reduces the outcome to a string, empty for
 * success, so tests compare it directly. The steps covered are the storage lock, the mount check
 * through a fake findmnt, the recorder's account, and the type, owner and mode of an existing
 * folder. SharedDisk covers recordings on the system disk, where the directory above the folder
 * may have to be opened too.
 */
#include "storageadmin/recordings_preparation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "files/file_lock.hpp"
#include "storageadmin/helper_fixture.hpp"

namespace vorn::storageadmin {
namespace {

using namespace std::chrono_literals;

const std::string Folder = std::string(paths::RecordingsVolume) + "/korvel-recordings";

// The timeout bounds the whole preparation, so a command that hangs fails the test instead of
// blocking it.
std::string prepare(Machine& m) {
  auto st = prepareRecordings(m.sys_, tasks::Context::background().withTimeout(10s));
  return st ? "" : st.error().message();
}

// The mode is set by chmod because the umask would trim it at creation. Giving the folder to
// another owner needs root privileges.
void makeFolder(Machine& m, mode_t mode, uid_t uid, gid_t gid) {
  std::filesystem::create_directories(m.root_.path(Folder));
  ASSERT_EQ(::chmod(m.root_.path(Folder).c_str(), mode), 0);
  ASSERT_EQ(::chown(m.root_.path(Folder).c_str(), uid, gid), 0);
}

class Preparation : public HelperMachine {};

// A new folder gets mode 0750 and the recorder's ids. The second run finds 0700, which still gives
// the owner full access, and must not widen it back to 0750.
TEST_F(Preparation, MakesTheRecorderItsFolderOnce) {
  EXPECT_EQ(prepare(*this), "");
  struct stat st = lstatOf(Folder);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, RecorderUid);
  EXPECT_EQ(st.st_gid, RecorderGid);
  // An existing folder that fits is used as it is.
  ASSERT_EQ(::chmod(root_.path(Folder).c_str(), 0700), 0);
  EXPECT_EQ(prepare(*this), "");
  EXPECT_EQ(lstatOf(Folder).st_mode & 07777, 0700u);
}

TEST(PreparationRefusal, EachFaultHasItsSentenceAndChangesNothing) {
  // Shared by four cases. Owner and group must both match, even where the owner bits alone would
  // do. Of the modes, 0550 leaves the owner r-x without write, and 0650 leaves rw- without search.
  const std::string needs = "The existing recording folder needs read, write, and search access for vorn-recorder.";
  // Shared by the findmnt cases: a failing command, the id of another mount, text that is not a
  // number and empty output all count as not mounted.
  const std::string unmounted = "Assign and mount Recording storage before adding a camera.";
  const struct {
    const char* label;
    // Spoils one thing on a machine that would otherwise be prepared successfully.
    std::function<void(Machine&)> setup;
    std::string message;
  } cases[] = {
      {"other owner", [](Machine& m) { makeFolder(m, 0750, RecorderUid + 1, RecorderGid); }, needs},
      {"other group", [](Machine& m) { makeFolder(m, 0750, RecorderUid, RecorderGid + 1); }, needs},
      {"no write bit", [](Machine& m) { makeFolder(m, 0550, RecorderUid, RecorderGid); }, needs},
      {"no search bit", [](Machine& m) { makeFolder(m, 0650, RecorderUid, RecorderGid); }, needs},
      {"a link", [](Machine& m) {
         // The target exists, so the refusal is due to the link itself and not to a dangling one.
         std::filesystem::create_directories(m.root_.path("/elsewhere"));
         std::filesystem::create_symlink(m.root_.path("/elsewhere"), m.root_.path(Folder));
       }, "The recording folder on the assigned volume is unavailable."},
      {"a file", [](Machine& m) { m.root_.write(Folder, "x"); },
       "The recording folder on the assigned volume is unavailable."},
      {"no volume directory", [](Machine& m) { std::filesystem::remove_all(m.root_.path(paths::RecordingsVolume)); },
       "Assign Recording storage in Storage before adding a camera."},
      {"findmnt fails", [](Machine& m) { m.findmnt_.setBody("exit 1"); }, unmounted},
      {"another mount", [](Machine& m) { m.findmnt_.setBody("echo 999999"); }, unmounted},
      {"not a mount id", [](Machine& m) { m.findmnt_.setBody("echo ' 12a '"); }, unmounted},
      {"no mount id", [](Machine& m) { m.findmnt_.setBody("exit 0"); }, unmounted},
      {"no account", [](Machine& m) { m.root_.write(paths::PasswdFile, "root:x:0:0::/root:/bin/sh\n"); },
       "The recorder account is unavailable."},
      {"account without numbers",
       [](Machine& m) { m.root_.write(paths::PasswdFile, "vorn-recorder:x:a:b::/:/bin/false\n"); },
       "The recorder account is unavailable."},
  };
  for (const auto& c : cases) {
    Machine m;
    c.setup(m);
    const auto before = m.listing(paths::RecordingsVolume);
    struct stat was {};
    // lstat() looks at a link itself, not its target. Where the setup made no folder, had is false
    // and the listing alone shows that none was created.
    const bool had = ::lstat(m.root_.path(Folder).c_str(), &was) == 0;
    EXPECT_EQ(prepare(m), c.message) << c.label;
    EXPECT_EQ(m.listing(paths::RecordingsVolume), before) << c.label;
    struct stat now {};
    if (had) {
      ASSERT_EQ(::lstat(m.root_.path(Folder).c_str(), &now), 0) << c.label;
      EXPECT_EQ(now.st_mode, was.st_mode) << c.label;
      EXPECT_EQ(now.st_uid, was.st_uid) << c.label;
    }
  }
}

// The lock comes before the mount check, so a busy one means no findmnt call and no folder. The
// answer comes without waiting for the holder.
TEST_F(Preparation, BusyStorageLockIsAnsweredAtOnce) {
  auto held = files::TryLock(root_.path(paths::RecordingStorageLock));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(prepare(*this), "Recording storage is being prepared. Try again after that operation finishes.");
  EXPECT_FALSE(root_.exists(Folder));
  EXPECT_TRUE(findmnt_.calls().empty());
}

// Recordings on the system disk: the volume path shows the shared directory itself (a
// link stands in for the bind mount here).
class SharedDisk : public HelperMachine {
 protected:
  // The volume directory must still be empty, as remove() does not delete a filled one.
  // mountVolumeHere() runs last, when the volume path already leads to the shared directory.
  void share(mode_t mode) {
    const std::string shared = root_.path(paths::SharedRecordingsVolume);
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
    std::filesystem::remove(root_.path(paths::RecordingsVolume));
    std::filesystem::create_symlink(shared, root_.path(paths::RecordingsVolume));
    mountVolumeHere();
  }
  mode_t sharedMode() const { return lstatOf(paths::SharedRecordingsVolume).st_mode & 07777; }
};

// With 0750 the recorder, neither owner nor group, could not pass through to its folder; 0755 adds
// read and search for others.
TEST_F(SharedDisk, OpensRootsPrivateDirectoryToTheRecorder) {
  share(0750);
  EXPECT_EQ(prepare(*this), "");
  EXPECT_EQ(sharedMode(), 0755u);
  EXPECT_EQ(lstatOf(std::string(paths::SharedRecordingsVolume) + "/korvel-recordings").st_uid, RecorderUid);
}

// Only the mode 0750 without a foreign group is opened up. 0700 stays, and so does 0750 once the
// group is 7; the preparation succeeds in both cases.
TEST_F(SharedDisk, LeavesOtherModesAndOwnersAlone) {
  share(0700);
  EXPECT_EQ(prepare(*this), "");
  EXPECT_EQ(sharedMode(), 0700u);

  ASSERT_EQ(::chmod(root_.path(paths::SharedRecordingsVolume).c_str(), 0750), 0);
  ASSERT_EQ(::chown(root_.path(paths::SharedRecordingsVolume).c_str(), 0, 7), 0);
  EXPECT_EQ(prepare(*this), "");
  EXPECT_EQ(sharedMode(), 0750u);
}

// Has the same 0750 that is widened above, so what decides is whether the volume path leads to
// this very directory.
TEST_F(SharedDisk, ADifferentVolumeIsNotTouched) {
  // The shared directory exists, but the volume path is a directory of its own.
  std::filesystem::create_directories(root_.path(paths::SharedRecordingsVolume));
  ASSERT_EQ(::chmod(root_.path(paths::SharedRecordingsVolume).c_str(), 0750), 0);
  EXPECT_EQ(prepare(*this), "");
  EXPECT_EQ(sharedMode(), 0750u);
}

}  // namespace
}  // namespace vorn::storageadmin
