#pragma once
// Before and while it records, the recorder checks that the recordings volume is still the
// one mounted at its path, that it is writable, and that a reserve of free space is kept;
// short of space it first deletes the oldest clips, and pauses only when none are left.
#include <cstdint>
#include <string>

#include "errors/error.hpp"
#include "platform/system.hpp"

namespace vorn::recorder {

inline constexpr uint64_t FreeSpaceReserve = 2147483648ULL;     // 2 GiB, the smallest reserve
inline constexpr uint64_t SharedOSReserve = 12884901888ULL;     // 12 GiB, the largest
inline constexpr uint64_t LoopBufferHeadroom = 1073741824ULL;   // freed above the reserve when pruning

// A failure of the recordings volume, as opposed to one of the camera stream. It reads
// exactly as the error it wraps; look for it with is(RecordingStorage).
extern const ErrorKind RecordingStorage;
Error recordingStorageError(Error cause);

// `shared`: the recordings share the device of the root file system of size `total`.
uint64_t EffectiveReserve(bool shared, uint64_t total);

struct VolumeStats {
  uint64_t free = 0;
  uint64_t total = 0;
  uint64_t reserve = FreeSpaceReserve;
};

// `directory` is always the open handle of a camera directory.
struct VolumeStatsResult {
  VolumeStats stats;
  std::optional<Error> error;
  bool outOfReach = false;  // short of space, and deleting every clip would not help
};
VolumeStatsResult diskVolumeStats(const platform::System& sys, int directory);
VolumeStatsResult ensureLoopRecordingSpace(const platform::System& sys, int directory);
Status checkSpace(const platform::System& sys, int directory);
// The complete test: at the start of a capture, every monitor tick and at its end.
Status checkRecordingVolume(const platform::System& sys, int directory);
// The complete test from scratch, opening the camera directory itself.
bool recordingVolumeReady(const platform::System& sys, const std::string& camera);

}  // namespace vorn::recorder
