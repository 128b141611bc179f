/*
 * Runs saveClipSettings(), clearRecordings() and clearRecordingsDir() against a temporary root
 * with a fake systemctl, then checks the answer sentence, the files left behind and the commands
 * issued. The clip tests pin an order of steps: camera lock, recorder units, settings file,
 * reload, restarts. A failure therefore leaves the work of earlier steps in place. The clearing
 * tests pin what counts as a wiped entry and that links go without their targets.
 * newSystemctlCalls() yields the calls since it was last asked, so a test drains it before
 * checking a second action.
 */
#include "storageadmin/recording_actions.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "files/file_lock.hpp"
#include "recorder/clip_settings.hpp"
#include "storageadmin/helper_fixture.hpp"
#include "storageadmin/recorder_units.hpp"

namespace vorn::storageadmin {
namespace {

using Calls = std::vector<std::string>;

// Calls made by the first save on a fresh machine while it puts the recorder units in place. A
// later save finds the units there and issues just its own reload and restarts.
const Calls UnitsInstalled = {"daemon-reload", "--no-block try-restart korvel-vorn-record@*.service"};

class ClipSettingsAction : public HelperMachine {
 protected:
  void camera(const std::string& file) { root_.write(std::string(paths::CamerasDir) + "/" + file, "rtsp://h\n", 0600); }
};

// Camera names come from the file names, sorted and without duplicates: yard.rtsp, back.rtsp and
// back.conf give two restarts, back before yard. The pattern restart follows the named ones.
TEST_F(ClipSettingsAction, StoresTheLengthAndRestartsRunningRecorders) {
  camera("yard.rtsp");
  camera("back.rtsp");
  camera("back.conf");
  camera(".camera-123");  // a publication in progress names no camera
  const Result r = saveClipSettings(sys_, 30);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Clip duration saved for all cameras. Recorders are restarting.");
  EXPECT_EQ(root_.read(paths::RecordingSettings), R"({"minutes":30})");
  // The mask keeps the set-id and sticky bits too, so a stray one would fail the comparison.
  EXPECT_EQ(lstatOf(paths::RecordingSettings).st_mode & 07777, 0644u);
  // The recorders read what was stored.
  EXPECT_EQ(recorder::ReadClipSettings(sys_).minutes, 30);
  Calls expected = UnitsInstalled;
  for (const char* c : {"daemon-reload", "--no-block try-restart korvel-vorn-record@back.service",
                        "--no-block try-restart korvel-vorn-record@yard.service",
                        "--no-block try-restart korvel-vorn-record@*.service"})
    expected.push_back(c);
  EXPECT_EQ(newSystemctlCalls(), expected);
}

TEST_F(ClipSettingsAction, SameLengthRewritesNothingButStillRestarts) {
  ASSERT_TRUE(saveClipSettings(sys_, 20).ok);
  (void)newSystemctlCalls();
  // Replacing the file by a rename would change its inode, and writing it in place would change
  // its modification time, so both are compared.
  const struct stat before = lstatOf(paths::RecordingSettings);
  const Result r = saveClipSettings(sys_, 20);
  EXPECT_TRUE(r.ok);
  const struct stat after = lstatOf(paths::RecordingSettings);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // No camera files: only the pattern restart after the reload.
  EXPECT_EQ(newSystemctlCalls(), (Calls{"daemon-reload", "--no-block try-restart korvel-vorn-record@*.service"}));
}

TEST_F(ClipSettingsAction, FailuresAnswerWithTheirSentences) {
  // A reload that fails leaves the new length in place.
  ASSERT_TRUE(saveClipSettings(sys_, 10).ok);
  // From here the fake systemctl fails. The length is written before the reload, so the file must
  // read 60 although the answer is a failure.
  systemctl_.setBody("exit 1");
  Result r = saveClipSettings(sys_, 60);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Duration saved. Recorder service reload could not complete.");
  EXPECT_EQ(root_.read(paths::RecordingSettings), R"({"minutes":60})");

  std::filesystem::remove(root_.path(paths::RecordingSettings));
  // A directory with something in it stands where the file belongs; neither opening it for writing
  // nor renaming a file over it can succeed.
  std::filesystem::create_directories(root_.path(paths::RecordingSettings) + "/x");
  systemctl_.setBody("exit 0");
  r = saveClipSettings(sys_, 20);
  EXPECT_EQ(r.message, "Could not save the clip duration.");

  std::filesystem::remove(root_.path(paths::HelperUnit));
  std::filesystem::create_directories(root_.path(paths::HelperUnit) + "/x");
  // The settings path is still blocked from the step above, yet the answer is about the recorder
  // service: the units are brought up to date before the length is stored.
  r = saveClipSettings(sys_, 20);
  EXPECT_EQ(r.message, "Could not update the recorder service.");
  EXPECT_FALSE(r.ok);
}

// The lock is taken before anything else happens, so a busy lock leaves no settings file and no
// systemctl call.
TEST_F(ClipSettingsAction, SharesTheCameraLockWithItsOwnSentence) {
  auto held = files::TryLock(root_.path(paths::CameraConfigLock));
  ASSERT_TRUE(held.ok());
  const Result r = saveClipSettings(sys_, 30);
  EXPECT_EQ(r.message, "Another camera change is in progress. Try again shortly.");
  EXPECT_FALSE(root_.exists(paths::RecordingSettings));
  EXPECT_TRUE(systemctl_.calls().empty());
  // Released first, so that the next failure comes from a lock file that cannot be opened and not
  // from one that is held. The two have different sentences.
  held->release();
  std::filesystem::remove(root_.path(paths::CameraConfigLock));
  std::filesystem::create_directories(root_.path(paths::CameraConfigLock) + "/x");  // cannot be opened
  EXPECT_EQ(saveClipSettings(sys_, 30).message, "Recording settings are unavailable.");
}

const std::string OnVolume = std::string(paths::RecordingsVolume) + "/korvel-recordings";
const std::string OnDisk = std::string(paths::SharedRecordingsVolume) + "/korvel-recordings";

class Clearing : public HelperMachine {};

// Each case on a fresh machine: what is on the two recordings folders, how many entries the
// answer counts, and what must outlive the wipe.
TEST(ClearingCases, WipesBothFoldersKeepsThemAndNeverFollowsALink) {
  struct Case {
    const char* name;
    std::vector<std::string> files;                          // written with their own name as content
    std::vector<std::pair<std::string, std::string>> links;  // link, target (absolute, in the root)
    // Counts the direct entries of the two folders, whatever they are, not the files below them.
    // In "both folders" that is front, back and .fifo-prune.lock on the volume plus old on the
    // disk: 4.
    int wiped;
    std::vector<std::string> kept;                           // files that must remain as they were
  };
  const Case cases[] = {
      {"nothing to clear", {}, {}, 0, {}},
      {"both folders",
       {OnVolume + "/front/2024-01-01/a.mp4", OnVolume + "/back/2024-01-01/b.mp4", OnVolume + "/.fifo-prune.lock",
        OnDisk + "/old/c.mp4", std::string(paths::CamerasDir) + "/front.rtsp"},
       {},
       4,
       {std::string(paths::CamerasDir) + "/front.rtsp"}},
      // A link inside a folder is removed itself; what it points at stays.
      {"links are removed, not followed",
       {"/precious/keep", OnVolume + "/front/a.mp4"},
       {{OnVolume + "/pointer", "/precious"}, {OnVolume + "/front/inner", "/precious"}},
       2,
       {"/precious/keep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    for (const auto& f : c.files) m.root_.write(f, f);
    // Links come after the files, because the folder that holds a link, such as front, exists only
    // once a file was written in it.
    for (const auto& [link, target] : c.links)
      std::filesystem::create_symlink(m.root_.path(target), m.root_.path(link));
    // Remembers which folders were there, since a missing one must neither fail the wipe nor be
    // created by it.
    std::map<std::string, bool> existed;
    for (const auto& f : {OnVolume, OnDisk}) existed[f] = std::filesystem::is_directory(m.root_.path(f));
    const Result r = clearRecordings(m.sys_);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Recordings cleared (" + std::to_string(c.wiped) +
                             " recording folders wiped). Korvel Vorn OS and settings remain untouched.");
    for (const auto& f : {OnVolume, OnDisk}) {
      EXPECT_EQ(std::filesystem::is_directory(m.root_.path(f)), existed[f]) << f << ": a folder is kept, none is made";
      EXPECT_TRUE(m.listing(f).empty()) << f;
    }
    // Each file was written with its own path as content, so reading that path back shows it is
    // unchanged.
    for (const auto& f : c.kept) EXPECT_EQ(m.root_.read(f), f);
    EXPECT_TRUE(m.systemctl_.calls().empty());
  }
}

TEST_F(Clearing, CountsEntriesOfOneFolder) {
  root_.write(OnVolume + "/front/a.mp4", "a");
  root_.write(OnVolume + "/back/b.mp4", "b");
  root_.write(OnVolume + "/.fifo-prune.lock", "");
  auto n = clearRecordingsDir(root_.path(OnVolume));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
}

TEST_F(Clearing, TreeDeeperThanTheDescriptorLimitClears) {
  // Deeper than any path the kernel takes, so it is built folder by folder.
  constexpr int Depth = 3000;
  // Target of the links planted below; it lies outside the recordings folder and must survive.
  root_.write("/precious/keep", "keep");
  root_.write(OnVolume + "/front/a.mp4", "a");
  int fd = ::open(root_.path(OnVolume + "/front").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < Depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
    // Levels 0, 500, 1000, 1500, 2000 and 2500 also get a file and a link, so the wipe meets more
    // than bare folders on its way down.
    if (level % 500 == 0) {
      ::close(::openat(fd, "clip.mp4", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_EQ(::symlinkat(root_.path("/precious").c_str(), fd, "link"), 0);
    }
    // The child is opened before its parent is closed, so building the tree needs few descriptors
    // however deep it gets.
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << level;
    fd = next;
  }
  ::close(fd);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit usual = saved;
  // The soft limit may not exceed the hard one, hence the minimum. With at most 1024 descriptors,
  // a wipe that kept one open for each of the 3000 levels would run out.
  usual.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  auto n = clearRecordingsDir(root_.path(OnVolume));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(n.ok()) << n.error().text();
  // Only front lies directly in the folder, so the whole tree counts as one.
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(listing(OnVolume).empty());
  EXPECT_EQ(root_.read("/precious/keep"), "keep");
}

TEST_F(Clearing, RefusesAFolderThatIsALinkOrNotAFolder) {
  const std::string unsafe = "Unable to clear recordings safely. Operating system files remain untouched.";
  // The first folder is a link: nothing is removed anywhere.
  root_.write("/precious/keep", "keep");
  // The volume's folder is checked before anything is deleted on the disk, so c.mp4 survives as
  // well as the link's target.
  std::filesystem::create_symlink(root_.path("/precious"), root_.path(OnVolume));
  root_.write(OnDisk + "/old/c.mp4", "c");
  Result r = clearRecordings(sys_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, unsafe);
  EXPECT_EQ(root_.read("/precious/keep"), "keep");
  EXPECT_EQ(root_.read(OnDisk + "/old/c.mp4"), "c");
  auto n = clearRecordingsDir(root_.path(OnVolume));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "unsafe recordings directory " + root_.path(OnVolume));

  // The second is a file: the first is wiped, the file stays.
  std::filesystem::remove(root_.path(OnVolume));
  // The link itself was removed, not its target, so this write makes a real folder in its place.
  root_.write(OnVolume + "/front/a.mp4", "a");
  std::filesystem::remove_all(root_.path(OnDisk));
  root_.write(OnDisk, "not a folder");
  // The folders are wiped in turn, without undoing: a refusal at the second does not bring back
  // what the first held.
  r = clearRecordings(sys_);
  EXPECT_EQ(r.message, unsafe);
  EXPECT_TRUE(listing(OnVolume).empty());
  EXPECT_EQ(root_.read(OnDisk), "not a folder");
}

}  // namespace
}  // namespace vorn::storageadmin
