#pragma once
// Clips leave the volume by age (each recorder, its own camera) and by space: when free
// space runs short the recorder that notices deletes the oldest clips of all cameras,
// one recorder process at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "errors/error.hpp"
#include "mounted/confined_root.hpp"
#include "patterns/pattern.hpp"
#include "recorder/recordings_layout.hpp"

namespace vorn::recorder {

// Removes from the camera directory `root` the regular files whose name matches `pattern`
// and whose modification time is before `cutoff`, sparing names beginning with
// `activePrefix` when it is not empty. True when the directory was read to its end.
bool removeOlderClips(const mounted::Root& root, const std::string& camera, const patterns::Pattern& pattern,
                      WallTime cutoff, const std::string& activePrefix);

// Completed clips older than `retention`; 0 keeps every clip.
void expireClips(const mounted::Root& root, const std::string& camera, std::chrono::nanoseconds retention,
                 WallTime now);

struct Pruned {
  int removed = 0;
  uint64_t freed = 0;
  // Deleting every clip would not reach the target (other data fill the volume): nothing
  // was deleted, since emptying the library would not make room to record.
  bool outOfReach = false;
};

using FreeBytes = std::function<Result<uint64_t>()>;

// Deletes completed clips of every camera folder under `recordingsBase`, oldest first,
// until `freeBytes` reports at least `targetFreeBytes`. Serialised within the process and,
// through the lock file in the folder, across all recorder processes.
Result<Pruned> PruneOldestClips(const std::string& recordingsBase, uint64_t targetFreeBytes, const FreeBytes& freeBytes);

}  // namespace vorn::recorder
