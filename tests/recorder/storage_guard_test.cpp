/*
 * Checks when recording may use a volume: how much space is held back, which faults stop a
 * capture, and when old clips are deleted to make room. The reserve and error tests are plain
 * calls, while the Volume tests mount a small real volume and remount it with a computed size to
 * set its free space to the byte. A directory handle opened once stands for a running capture and
 * is checked again after each change. Looking the camera up by name instead opens the storage
 * afresh, which is why the two can disagree after a remount.
 */
#include "recorder/storage_guard.hpp"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "recorder/recordings_layout.hpp"
#include "recorder_fixture.hpp"

namespace vorn::recorder {
namespace {
using namespace testing;
constexpr uint64_t GiB = 1ULL << 30;

TEST(StorageGuard, ReserveRule) {
  // An unshared disk keeps 2 GiB whatever its size. A shared one keeps a quarter of its total,
  // held between 2 and 12 GiB: 20 GiB gives 5, 4 GiB would give 1 and is raised to 2, 64 GiB would
  // give 16 and is cut to 12. A total of 0 gives the full 12 GiB. The last row shows the division
  // is exact to the byte: 8 GiB + 4 gives 2 GiB + 1.
  struct Case {
    bool shared;
    uint64_t total;
    uint64_t reserve;
  } cases[] = {
      {false, 0, 2 * GiB},       {false, 500 * GiB, 2 * GiB}, {true, 0, 12 * GiB},       {true, 4 * GiB, 2 * GiB},
      {true, 8 * GiB, 2 * GiB},  {true, 20 * GiB, 5 * GiB},   {true, 32 * GiB, 8 * GiB},   {true, 48 * GiB, 12 * GiB},
      {true, 64 * GiB, 12 * GiB}, {true, 8 * GiB + 4, 2 * GiB + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(EffectiveReserve(c.shared, c.total), c.reserve) << c.shared << " " << c.total;
  EXPECT_EQ(FreeSpaceReserve, 2147483648ULL);
  EXPECT_EQ(SharedOSReserve, 12884901888ULL);
  EXPECT_EQ(LoopBufferHeadroom, 1073741824ULL);
}

TEST(StorageGuard, StorageErrorReadsAsItsCause) {
  // Marking an error as a storage error must leave its text alone, because that text is what gets
  // reported. The mark is found through is(), also after a further Wrap, so callers need not
  // compare messages.
  Error e = recordingStorageError(Wrap("open completed recording", Error("gone")));
  EXPECT_EQ(e.text(), "open completed recording: gone");
  EXPECT_TRUE(e.is(RecordingStorage));
  EXPECT_TRUE(Wrap("outer", e).is(RecordingStorage));
  EXPECT_FALSE(Error("camera stream ended").is(RecordingStorage));
}

class Volume : public ::testing::Test {
 protected:
  // The camera directory's handle, as record holds it.
  mounted::Handle cameraDir() {
    // A failed open is reported here and gives back an empty handle, so the caller's next check
    // fails too.
    auto root = openCameraStorage(root_.sys(), "front");
    EXPECT_TRUE(root.ok()) << root.error().text();
    if (!root) return {};
    auto dir = root->open(".", O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(dir.ok());
    return std::move(*dir);
  }
  // Turns the status into text so that tests can compare it directly. The descriptor is only
  // borrowed; the caller's handle must stay open during the call.
  std::string check(int dir) {
    auto s = checkRecordingVolume(root_.sys(), dir);
    return s.ok() ? "" : s.error().text();
  }
  RecorderRoot root_;
};

TEST_F(Volume, CameraStorageNeedsTheMountedVolumeAndARealFolder) {
  fs::create_directories(root_.recordingsPath());
  // The recordings folder exists at this point but nothing is mounted, so a plain directory must
  // not pass for the volume.
  auto unmounted = openCameraStorage(root_.sys(), "front");
  ASSERT_FALSE(unmounted.ok());
  EXPECT_EQ(unmounted.error().text(), "volume is not mounted");
  EXPECT_FALSE(fs::exists(root_.cameraPath("front"))) << "nothing may be written to the system disk";

  // Required only from here on, as the part above needs no mount.
  VORN_REQUIRE_PRIVATE_MOUNTS();
  ASSERT_TRUE(root_.mountVolume()) << root_.volume().failure();
  fs::remove(root_.recordingsPath());
  EXPECT_EQ(openCameraStorage(root_.sys(), "front").error().text(), "prepare the recording directory on the assigned volume");
  fs::create_directories(root_.volumePath() + "/elsewhere");
  // The link leads to a real directory, yet it is refused with the same message as a missing
  // folder.
  fs::create_symlink("elsewhere", root_.recordingsPath());
  EXPECT_EQ(openCameraStorage(root_.sys(), "front").error().text(), "prepare the recording directory on the assigned volume");
  // Removes the link itself, not the directory it points to.
  fs::remove(root_.recordingsPath());
  fs::create_directories(root_.recordingsPath());

  auto ok = openCameraStorage(root_.sys(), "front");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  struct stat st;
  ASSERT_EQ(::stat(root_.cameraPath("front").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so an
  // extra one of those would fail as well.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(openCameraStorage(root_.sys(), "front").ok()) << "an existing camera folder is reused";
}

TEST_F(Volume, DisconnectedReadOnlyAndFullVolumesFailTheCheck) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  ASSERT_TRUE(root_.mountVolume("size=8g")) << root_.volume().failure();
  // This one handle is kept through the whole test, as a capture would keep it, while the volume
  // changes beneath it.
  auto dir = cameraDir();
  EXPECT_EQ(check(dir.get()), "");
  EXPECT_TRUE(recordingVolumeReady(root_.sys(), "front"));

  ASSERT_TRUE(root_.volume().remountReadOnly());
  EXPECT_EQ(check(dir.get()), "recording volume is read-only");
  EXPECT_FALSE(recordingVolumeReady(root_.sys(), "front"));
  // A 1 GiB volume can never have the 2 GiB reserve free, and there is no clip to delete, so
  // recording has to pause.
  ASSERT_TRUE(root_.volume().remount("rw,size=1g"));
  EXPECT_EQ(check(dir.get()), "recording paused to preserve 2 GiB of OS/system space (no older clips left to rotate)");

  ASSERT_TRUE(root_.volume().unmount(true));
  EXPECT_EQ(check(dir.get()), "recording volume was disconnected or replaced");
  ASSERT_TRUE(root_.mountVolume("size=8g"));
  EXPECT_EQ(check(dir.get()), "recording volume was disconnected or replaced") << "a new mount is another volume";
  // The old handle still belongs to the volume that went away, whereas this call opens the folder
  // on the new one.
  EXPECT_TRUE(recordingVolumeReady(root_.sys(), "front"));
}

// Recordings cleared under a running capture take its camera folder away: the check fails,
// so the capture stops at once, and a fresh look makes the folder again.
TEST_F(Volume, RemovedCameraFolderFailsTheCheck) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  ASSERT_TRUE(root_.mountVolume("size=8g")) << root_.volume().failure();
  auto dir = cameraDir();
  ASSERT_EQ(check(dir.get()), "");
  // The open handle stays valid on Linux after its directory is deleted, so the check has to
  // notice the removal itself; a failing descriptor would not reveal it.
  fs::remove_all(root_.cameraPath("front"));
  EXPECT_EQ(check(dir.get()), "recording directory was removed");
  // This look has a side effect: it creates the missing camera folder, as the next line confirms.
  EXPECT_TRUE(recordingVolumeReady(root_.sys(), "front"));
  EXPECT_TRUE(fs::is_directory(root_.cameraPath("front")));
}

// Free space exactly at reserve + 1 GiB starts pruning, which finds the target met; one
// page less deletes the oldest clip and no more.
TEST_F(Volume, PruningStartsAtReservePlusHeadroom) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  ASSERT_TRUE(root_.mountVolume("size=64m")) << root_.volume().failure();
  auto dir = cameraDir();
  std::string clips = root_.cameraPath("front");
  // The stamps are ten minutes apart and sort by age, so the first name is the one pruning must
  // take.
  std::vector<std::string> names = {"20240101T000000Z-AAAA-C-000000.mp4", "20240101T001000Z-AAAA-C-000001.mp4",
                                    "20240101T002000Z-AAAA-C-000002.mp4"};
  for (const auto& n : names) {
    int fd = ::open((clips + "/" + n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string data(64 * 1024, 'c');
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    ::close(fd);
  }
  struct statfs fs;
  ASSERT_EQ(::statfs(clips.c_str(), &fs), 0);
  // Measured rather than added up, because the file system rounds files up to blocks and may count
  // space of its own.
  uint64_t used = uint64_t(fs.f_bsize) * (fs.f_blocks - fs.f_bfree);
  uint64_t target = FreeSpaceReserve + LoopBufferHeadroom;

  // The size becomes what is used plus 3 GiB (2 reserve + 1 headroom), which leaves exactly the
  // target free.
  ASSERT_TRUE(root_.volume().remount("size=" + std::to_string(used + target)));
  auto stats = diskVolumeStats(root_.sys(), dir.get());
  ASSERT_FALSE(stats.error);
  ASSERT_EQ(stats.stats.free, target);
  EXPECT_EQ(stats.stats.reserve, FreeSpaceReserve);
  EXPECT_EQ(check(dir.get()), "");
  EXPECT_EQ(filesIn(clips, ".mp4"), names);

  // One block is missing now, and a single 64 KiB clip more than makes up for it, so the second
  // clip must stay.
  ASSERT_TRUE(root_.volume().remount("size=" + std::to_string(used + target - fs.f_bsize)));
  LogLines logs;
  EXPECT_EQ(check(dir.get()), "");
  EXPECT_EQ(filesIn(clips, ".mp4"), (std::vector<std::string>{names[1], names[2]}));
  // 64 KiB is 0.0625 MiB, which the message rounds to 0.1.
  EXPECT_TRUE(logs.contains("FIFO loop storage: pruned 1 oldest clip(s), freed 0.1 MiB")) << logs.all();
}

// A volume of `size` holding `other` bytes that are not clips and three clips of 1 MiB:
// whether recording goes on, and how many clips go. Deleting every clip when that cannot
// reach the reserve + 1 GiB target would empty the library for nothing, so none goes; but
// recording stops only once free space is down to the reserve.
TEST_F(Volume, SpaceRulesOverVolumeSizeOtherDataAndClips) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  constexpr uint64_t MiB = 1ULL << 20;
  constexpr uint64_t Clip = MiB, Clips = 3 * Clip;
  constexpr uint64_t Target = FreeSpaceReserve + LoopBufferHeadroom;
  // Free space is size - other - Clips. One and a half clips short means 1.5 MiB under the target:
  // one deletion is not enough, two pass it by 0.5 MiB. In the 3 GiB row 3072 - 100 - 3 = 2969 MiB
  // are free, 103 MiB short of the target, which 3 MiB of clips cannot make up, so none is deleted
  // and recording goes on above the 2048 MiB reserve.
  struct Case {
    const char* what;
    uint64_t size, other;
    bool records;
    int deleted;
  } cases[] = {
      {"plenty of space", 64 * GiB, 0, true, 0},
      {"a dedicated 3 GiB volume with its own overhead", 3 * GiB, 100 * MiB, true, 0},
      {"half a GiB above the reserve", 8 * GiB, 8 * GiB - FreeSpaceReserve - 512 * MiB - Clips, true, 0},
      {"one page above the reserve", 8 * GiB, 8 * GiB - FreeSpaceReserve - 4096 - Clips, true, 0},
      {"exactly at the reserve", 8 * GiB, 8 * GiB - FreeSpaceReserve - Clips, false, 0},
      {"below the reserve", 8 * GiB, 8 * GiB - FreeSpaceReserve + 64 * MiB - Clips, false, 0},
      {"exactly at the target", 8 * GiB, 8 * GiB - Target - Clips, true, 0},
      {"one and a half clips short of the target", 8 * GiB, 8 * GiB - Target - Clips + Clip + Clip / 2, true, 2},
      {"every clip short of the target", 8 * GiB, 8 * GiB - Target, true, 3},
  };
  ASSERT_TRUE(root_.mountVolume("size=64m")) << root_.volume().failure();
  auto dir = cameraDir();
  const std::string clips = root_.cameraPath("front");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(root_.volume().remount("size=64m"));
    // Clears what the previous row left, so each row starts with the same three clips.
    for (const auto& f : filesIn(clips, ".mp4")) fs::remove(clips + "/" + f);
    std::vector<std::string> names;
    for (int i = 0; i < 3; i++) {
      names.push_back(fmt::format("20240101T00{}000Z-AAAA-C-00000{}.mp4", i, i));
      // The temporary stream closes at the end of this statement, so the data is written out
      // before statfs measures it.
      std::ofstream(clips + "/" + names.back(), std::ios::binary) << std::string(Clip, 'c');
    }
    struct statfs st;
    ASSERT_EQ(::statfs(clips.c_str(), &st), 0);
    // Includes the three clips just written. The other data is never written; it only makes the
    // volume smaller below.
    const uint64_t used = uint64_t(st.f_bsize) * (st.f_blocks - st.f_bfree);
    // The free space the volume would have: its size less the other data and the clips.
    ASSERT_TRUE(root_.volume().remount("size=" + std::to_string(used + (c.size - c.other - Clips))));
    const std::string result = check(dir.get());
    EXPECT_EQ(result, c.records ? "" : "recording paused to preserve 2 GiB of OS/system space (no older clips left to rotate)");
    // Clips must go oldest first, so the survivors are the tail of the list after the deleted
    // count.
    EXPECT_EQ(filesIn(clips, ".mp4"), std::vector<std::string>(names.begin() + c.deleted, names.end()));
  }
}

}  // namespace
}  // namespace vorn::recorder
