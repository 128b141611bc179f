#include "recorder/retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "files/file_lock.hpp"
#include "log/log.hpp"

namespace vorn::recorder {
namespace {

constexpr size_t Batch = 128;

WallTime modTime(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::mutex fifoPruneMu;

struct StoredClip {
  uint32_t camera;  // index into the camera names
  std::string name;
  int64_t size;
  WallTime modTime;
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Every completed clip in one camera directory; a listing failure gives none.
void gatherClips(const mounted::Root& camera, uint32_t index, std::vector<StoredClip>& out) {
  auto listing = camera.list();
  if (!listing) return;
  while (true) {
    auto batch = listing->next(Batch);
    if (!batch || batch->empty()) return;
    for (const auto& e : *batch) {
      if (e.type != DT_REG || !completedClip().fullMatch(e.name)) continue;
      auto st = camera.lstat(e.name);
      if (!st || !S_ISREG(st->st_mode)) continue;
      out.push_back(StoredClip{index, e.name, int64_t(st->st_size), modTime(*st)});
    }
  }
}

}  // namespace

bool removeOlderClips(const mounted::Root& root, const std::string& camera, const patterns::Pattern& pattern, WallTime cutoff,
                      const std::string& activePrefix) {
  auto listing = root.list();
  if (!listing) {
    log::printf("Read retention directory for {}: {}", camera, listing.error().text());
    return false;
  }
  while (true) {
    auto batch = listing->next(Batch);
    if (!batch) {
      log::printf("Read recordings for {}: {}", camera, batch.error().text());
      return false;
    }
    if (batch->empty()) return true;
    for (const auto& e : *batch) {
      if (e.type != DT_REG || !pattern.fullMatch(e.name)) continue;
      if (!activePrefix.empty() && startsWith(e.name, activePrefix)) continue;
      auto st = root.lstat(e.name);
      if (!st || !S_ISREG(st->st_mode) || !(modTime(*st) < cutoff)) continue;
      if (auto rm = root.unlink(e.name); !rm) log::printf("Remove expired recording file for {}: {}", camera, rm.error().text());
    }
  }
}

void expireClips(const mounted::Root& root, const std::string& camera, std::chrono::nanoseconds retention,
                 WallTime now) {
  if (retention <= std::chrono::nanoseconds::zero()) return;
  removeOlderClips(root, camera, completedClip(), now - std::chrono::duration_cast<WallTime::duration>(retention), "");
}

Result<Pruned> PruneOldestClips(const std::string& recordingsBase, uint64_t targetFreeBytes,
                                const FreeBytes& freeBytes) {
  std::lock_guard process(fifoPruneMu);
  auto free = freeBytes();
  if (!free) return free.error();
  if (*free >= targetFreeBytes) return Pruned{};

  // Wait for any other recorder that is deleting, then measure again: it may have freed
  // enough already. A lock that cannot be had does not stop the deletion.
  auto lock = files::WaitLock(recordingsBase + "/" + std::string(PruneLockName), tasks::Context::background(), 0640);
  free = freeBytes();
  if (!free) return free.error();
  if (*free >= targetFreeBytes) return Pruned{};

  // Clips are reached through confined roots, so a camera folder swapped for a link
  // between listing and deletion cannot send the deletion elsewhere.
  auto base = mounted::OpenConfined(recordingsBase);
  if (!base) return base.error();
  auto listing = base->list();
  if (!listing) return listing.error();

  std::vector<std::string> cameras;
  std::vector<StoredClip> clips;
  while (true) {
    auto batch = listing->next(Batch);
    if (!batch) return batch.error();
    if (batch->empty()) break;
    for (const auto& e : *batch) {
      if (e.type != DT_DIR || startsWith(e.name, ".") || !cameraName().fullMatch(e.name)) continue;
      auto camera = base->openRoot(e.name);
      if (!camera) continue;
      cameras.push_back(e.name);
      gatherClips(*camera, uint32_t(cameras.size() - 1), clips);
    }
  }
  listing->close();
  uint64_t clipBytes = 0;
  for (const auto& c : clips)
    if (c.size > 0) clipBytes += uint64_t(c.size);
  if (*free + clipBytes < targetFreeBytes) return Pruned{0, 0, true};
  if (clips.empty()) return Pruned{};

  // Clip names begin with their UTC start, so name order is oldest first across cameras.
  std::sort(clips.begin(), clips.end(), [](const StoredClip& a, const StoredClip& b) {
    if (int c = a.name.compare(b.name); c != 0) return c < 0;
    return a.modTime < b.modTime;
  });

  Pruned out;
  std::map<uint32_t, mounted::Root> opened;
  for (const auto& clip : clips) {
    const std::string& camera = cameras[clip.camera];
    auto it = opened.find(clip.camera);
    if (it == opened.end()) {
      auto root = base->openRoot(camera);
      if (!root) {
        log::printf("FIFO loop prune failed for {}/{}: {}", camera, clip.name, root.error().text());
        continue;
      }
      it = opened.emplace(clip.camera, std::move(*root)).first;
    }
    if (auto rm = it->second.unlink(clip.name); !rm) {
      log::printf("FIFO loop prune failed for {}/{}: {}", camera, clip.name, rm.error().text());
      continue;
    }
    out.removed++;
    if (clip.size > 0) out.freed += uint64_t(clip.size);
    auto now = freeBytes();
    if (now && *now >= targetFreeBytes) break;
  }
  if (out.removed > 0)
    log::printf("FIFO loop storage: pruned {} oldest clip(s), freed {:.1f} MiB", out.removed,
                double(out.freed) / 1048576.0);
  return out;
}

}  // namespace vorn::recorder
