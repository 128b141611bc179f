#include "storageadmin/recording_actions.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "files/file_lock.hpp"
#include "recorder/clip_settings.hpp"
#include "storageadmin/helper_fixture.hpp"
#include "storageadmin/recorder_units.hpp"

namespace vorn::storageadmin {
namespace {

using Calls = std::vector<std::string>;

const Calls UnitsInstalled = {"daemon-reload", "--no-block try-restart korvel-vorn-record@*.service"};

class ClipSettingsAction : public HelperMachine {
 protected:
  void camera(const std::string& file) { root_.write(std::string(paths::CamerasDir) + "/" + file, "rtsp://h\n", 0600); }
};

TEST_F(ClipSettingsAction, StoresTheLengthAndRestartsRunningRecorders) {
  camera("yard.rtsp");
  camera("back.rtsp");
  camera("back.conf");
  camera(".camera-123");  // a publication in progress names no camera
  const Result r = saveClipSettings(sys_, 30);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Clip duration saved for all cameras. Recorders are restarting.");
  EXPECT_EQ(root_.read(paths::RecordingSettings), R"({"minutes":30})");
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
  systemctl_.setBody("exit 1");
  Result r = saveClipSettings(sys_, 60);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Duration saved. Recorder service reload could not complete.");
  EXPECT_EQ(root_.read(paths::RecordingSettings), R"({"minutes":60})");

  std::filesystem::remove(root_.path(paths::RecordingSettings));
  std::filesystem::create_directories(root_.path(paths::RecordingSettings) + "/x");
  systemctl_.setBody("exit 0");
  r = saveClipSettings(sys_, 20);
  EXPECT_EQ(r.message, "Could not save the clip duration.");

  std::filesystem::remove(root_.path(paths::HelperUnit));
  std::filesystem::create_directories(root_.path(paths::HelperUnit) + "/x");
  r = saveClipSettings(sys_, 20);
  EXPECT_EQ(r.message, "Could not update the recorder service.");
  EXPECT_FALSE(r.ok);
}

TEST_F(ClipSettingsAction, SharesTheCameraLockWithItsOwnSentence) {
  auto held = files::TryLock(root_.path(paths::CameraConfigLock));
  ASSERT_TRUE(held.ok());
  const Result r = saveClipSettings(sys_, 30);
  EXPECT_EQ(r.message, "Another camera change is in progress. Try again shortly.");
  EXPECT_FALSE(root_.exists(paths::RecordingSettings));
  EXPECT_TRUE(systemctl_.calls().empty());
  held->release();
  std::filesystem::remove(root_.path(paths::CameraConfigLock));
  std::filesystem::create_directories(root_.path(paths::CameraConfigLock) + "/x");  // cannot be opened
  EXPECT_EQ(saveClipSettings(sys_, 30).message, "Recording settings are unavailable.");
}

const std::string OnVolume = std::string(paths::RecordingsVolume) + "/korvel-recordings";
const std::string OnDisk = std::string(paths::SharedRecordingsVolume) + "/korvel-recordings";

class Clearing : public HelperMachine {};

TEST_F(Clearing, WipesBothFoldersAndKeepsThem) {
  root_.write(OnVolume + "/front/2024-01-01/a.mp4", "a");
  root_.write(OnVolume + "/back/2024-01-01/b.mp4", "b");
  root_.write(OnVolume + "/.fifo-prune.lock", "");
  root_.write(OnDisk + "/old/c.mp4", "c");
  root_.write(std::string(paths::CamerasDir) + "/front.rtsp", "rtsp://h\n");
  const Result r = clearRecordings(sys_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Recordings cleared (4 recording folders wiped). Korvel Vorn OS and settings remain untouched.");
  for (const auto& f : {OnVolume, OnDisk}) {
    EXPECT_TRUE(std::filesystem::is_directory(root_.path(f))) << f;
    EXPECT_TRUE(listing(f).empty()) << f;
  }
  EXPECT_TRUE(root_.exists(std::string(paths::CamerasDir) + "/front.rtsp"));
  EXPECT_TRUE(systemctl_.calls().empty());
}

TEST_F(Clearing, CountsEntriesOfOneFolder) {
  root_.write(OnVolume + "/front/a.mp4", "a");
  root_.write(OnVolume + "/back/b.mp4", "b");
  root_.write(OnVolume + "/.fifo-prune.lock", "");
  auto n = clearRecordingsDir(root_.path(OnVolume));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
}

TEST_F(Clearing, NothingToClearIsZero) {
  const Result r = clearRecordings(sys_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Recordings cleared (0 recording folders wiped). Korvel Vorn OS and settings remain untouched.");
}

TEST_F(Clearing, NeverFollowsALink) {
  // A link inside a folder is removed itself; what it points at stays.
  root_.write("/precious/keep", "keep");
  root_.write(OnVolume + "/front/a.mp4", "a");
  std::filesystem::create_symlink(root_.path("/precious"), root_.path(OnVolume + "/pointer"));
  std::filesystem::create_symlink(root_.path("/precious"), root_.path(OnVolume + "/front/inner"));
  Result r = clearRecordings(sys_);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Recordings cleared (2 recording folders wiped). Korvel Vorn OS and settings remain untouched.");
  EXPECT_EQ(root_.read("/precious/keep"), "keep");
  EXPECT_TRUE(listing(OnVolume).empty());
}

TEST_F(Clearing, TreeDeeperThanTheDescriptorLimitClears) {
  // Deeper than any path the kernel takes, so it is built folder by folder.
  constexpr int Depth = 3000;
  root_.write("/precious/keep", "keep");
  root_.write(OnVolume + "/front/a.mp4", "a");
  int fd = ::open(root_.path(OnVolume + "/front").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < Depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
    if (level % 500 == 0) {
      ::close(::openat(fd, "clip.mp4", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_EQ(::symlinkat(root_.path("/precious").c_str(), fd, "link"), 0);
    }
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << level;
    fd = next;
  }
  ::close(fd);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit usual = saved;
  usual.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  auto n = clearRecordingsDir(root_.path(OnVolume));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(listing(OnVolume).empty());
  EXPECT_EQ(root_.read("/precious/keep"), "keep");
}

TEST_F(Clearing, RefusesAFolderThatIsALinkOrNotAFolder) {
  const std::string unsafe = "Unable to clear recordings safely. Operating system files remain untouched.";
  // The first folder is a link: nothing is removed anywhere.
  root_.write("/precious/keep", "keep");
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
  root_.write(OnVolume + "/front/a.mp4", "a");
  std::filesystem::remove_all(root_.path(OnDisk));
  root_.write(OnDisk, "not a folder");
  r = clearRecordings(sys_);
  EXPECT_EQ(r.message, unsafe);
  EXPECT_TRUE(listing(OnVolume).empty());
  EXPECT_EQ(root_.read(OnDisk), "not a folder");
}

}  // namespace
}  // namespace vorn::storageadmin
