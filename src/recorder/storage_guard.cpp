#include "recorder/storage_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "mounted/mount_guard.hpp"
#include "platform/paths.hpp"
#include "recorder/recordings_layout.hpp"
#include "recorder/retention.hpp"

namespace vorn::recorder {

const ErrorKind RecordingStorage{"recording storage"};

Error recordingStorageError(Error cause) {
  if (cause.is(RecordingStorage)) return cause;
  // An empty message reads as the cause alone.
  return Error("", std::move(cause), &RecordingStorage);
}

uint64_t EffectiveReserve(bool shared, uint64_t total) {
  if (!shared) return FreeSpaceReserve;
  if (total == 0) return SharedOSReserve;
  uint64_t quarter = total / 4;
  if (quarter < FreeSpaceReserve) return FreeSpaceReserve;
  if (quarter > SharedOSReserve) return SharedOSReserve;
  return quarter;
}

VolumeStatsResult diskVolumeStats(const platform::System& sys, int directory) {
  VolumeStatsResult out;
  struct statfs fs;
  if (::fstatfs(directory, &fs) != 0) {
    out.error = Wrap("recording volume unavailable", SystemError("", errno));
    return out;
  }
  if (fs.f_flags & ST_RDONLY) {
    out.error = Error("recording volume is read-only");
    return out;
  }
  out.stats.free = uint64_t(fs.f_bsize) * uint64_t(fs.f_bavail);
  out.stats.total = uint64_t(fs.f_bsize) * uint64_t(fs.f_blocks);
  struct stat dir, root;
  bool shared = ::fstat(directory, &dir) == 0 && ::stat(sys.path(platform::paths::RootFs).c_str(), &root) == 0 &&
                dir.st_dev == root.st_dev;
  out.stats.reserve = EffectiveReserve(shared, out.stats.total);
  return out;
}

VolumeStatsResult ensureLoopRecordingSpace(const platform::System& sys, int directory) {
  auto first = diskVolumeStats(sys, directory);
  if (first.error) return first;
  uint64_t target = first.stats.reserve + LoopBufferHeadroom;
  if (first.stats.free > target) return first;
  auto pruned = PruneOldestClips(sys.path(platform::paths::RecordingsDir), target, [&]() -> Result<uint64_t> {
    auto now = diskVolumeStats(sys, directory);
    if (now.error) return *now.error;
    return now.stats.free;
  });
  auto after = diskVolumeStats(sys, directory);
  after.outOfReach = pruned && pruned->outOfReach && after.stats.free <= target;
  return after;
}

Status checkSpace(const platform::System& sys, int directory) {
  auto space = ensureLoopRecordingSpace(sys, directory);
  if (space.error) return *space.error;
  // Pruning that cannot reach its target deletes nothing; recording still goes on for as
  // long as the reserve is kept.
  if (space.stats.free > space.stats.reserve) return {};
  return Error(fmt::format("recording paused to preserve {:.0f} GiB of OS/system space (no older clips left to rotate)",
                           double(space.stats.reserve) / 1073741824.0));
}

// ext4 turned read-only by an error ("emergency_ro") keeps ST_RDONLY clear and passes the
// access test: only a write tells. A full volume may refuse the file; the space test says so.
static Status probeWrite(int directory) {
  static constexpr const char* Probe = ".write-test";
  int fd = ::openat(directory, Probe, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  int err = errno;
  if (fd >= 0) {
    if (::close(fd) != 0 && errno != EINTR) err = errno, fd = -1;
    if (::unlinkat(directory, Probe, 0) != 0) err = errno, fd = -1;
  }
  if (fd >= 0 || err == ENOSPC || err == EDQUOT) return {};
  if (err == EROFS || err == EIO) return Error("recording volume is read-only");
  return Wrap("recording directory is not writable", SystemError("", err));
}

Status checkRecordingVolume(const platform::System& sys, int directory) {
  if (!mounted::IsCurrent(sys.path(platform::paths::RecordingsVolume), directory))
    return Error("recording volume was disconnected or replaced");
  // A camera folder removed under the capture (recordings cleared) still passes the other
  // tests, but every segment written into it is lost; a new capture makes it again.
  struct stat st;
  if (::fstat(directory, &st) == 0 && st.st_nlink == 0) return Error("recording directory was removed");
  // A read-only volume fails the access test too; leave it to the space test, which says
  // so in its own sentence.
  if (::faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) != 0 && errno != EROFS)
    return Wrap("recording directory is not writable", SystemError("", errno));
  if (auto w = probeWrite(directory); !w) return w;
  return checkSpace(sys, directory);
}

bool recordingVolumeReady(const platform::System& sys, const std::string& camera) {
  auto root = openCameraStorage(sys, camera);
  if (!root) return false;
  auto dir = root->open(".", O_RDONLY | O_DIRECTORY);
  if (!dir) return false;
  return checkRecordingVolume(sys, dir->get()).ok();
}

}  // namespace vorn::recorder
