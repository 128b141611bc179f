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

WallTime modTime(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::mutex fifoPruneMu;

// One candidate; its name lives in the gathering's shared text, so a volume of 300,000
// clips costs no allocation per clip.
struct StoredClip {
  uint32_t camera;  // index into the camera names
  uint32_t nameAt;
  uint32_t nameLength;
  int64_t size = 0;
  WallTime modTime{};
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The completed clips of every camera folder, handed out oldest first. Clip names begin
// with their UTC start, so the names alone give the order across cameras: the gathering
// reads names only, a heap hands out the front without sorting the rest, and only the
// clips taken from it are looked at (clips of one name in several cameras go in the
// order of their modification times).
class OldestFirst {
 public:
  explicit OldestFirst(const mounted::Root& base) : base_(base) {}

  // Every completed clip in one camera directory; a listing failure gives none.
  void gather(std::string_view camera) {
    auto root = base_.openRoot(camera);
    if (!root) return;
    auto listing = root->list();
    if (!listing) return;
    const auto index = uint32_t(cameras_.size());
    cameras_.emplace_back(camera);
    while (true) {
      auto e = listing->nextView();
      if (!e || !*e) break;
      if ((*e)->type != DT_REG || !isCompletedClipName((*e)->name)) continue;
      heap_.push_back(StoredClip{index, uint32_t(names_.size()), uint32_t((*e)->name.size())});
      names_.append((*e)->name);
    }
    roots_.emplace(index, std::move(*root));
  }

  // Makes the heap once everything is gathered.
  void order() {
    std::make_heap(heap_.begin(), heap_.end(), later());
    end_ = heap_.size();
  }

  // Takes the next oldest name from the heap into `taken`: its clips that are still
  // regular files, with size and time. False when the heap is empty.
  bool takeNext(std::vector<StoredClip>& taken) {
    if (end_ == 0) return false;
    const size_t from = taken.size();
    const std::string_view oldest = name(heap_.front());
    struct stat st;
    do {
      std::pop_heap(heap_.begin(), heap_.begin() + std::ptrdiff_t(end_), later());
      StoredClip c = heap_[--end_];
      const std::string n(name(c));
      if (::fstatat(root(c.camera).fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      c.size = int64_t(st.st_size);
      c.modTime = modTime(st);
      taken.push_back(c);
    } while (end_ > 0 && name(heap_.front()) == oldest);
    std::stable_sort(taken.begin() + std::ptrdiff_t(from), taken.end(),
                     [](const StoredClip& a, const StoredClip& b) { return a.modTime < b.modTime; });
    return true;
  }

  const std::string& camera(const StoredClip& c) const { return cameras_[c.camera]; }
  std::string_view name(const StoredClip& c) const { return std::string_view(names_).substr(c.nameAt, c.nameLength); }
  // The camera folder the clip was listed in, open since.
  const mounted::Root& root(uint32_t camera) const { return roots_.at(camera); }

 private:
  struct Later {
    const OldestFirst* self;
    bool operator()(const StoredClip& a, const StoredClip& b) const { return self->name(a) > self->name(b); }
  };
  Later later() const { return Later{this}; }

  const mounted::Root& base_;
  std::vector<std::string> cameras_;
  std::map<uint32_t, mounted::Root> roots_;
  std::vector<StoredClip> heap_;
  size_t end_ = 0;
  std::string names_;
};

}  // namespace

bool removeOlderClips(const mounted::Root& root, const std::string& camera, const patterns::Pattern& pattern, WallTime cutoff,
                      const std::string& activePrefix) {
  auto listing = root.list();
  if (!listing) {
    log::Printf("Read retention directory for {}: {}", camera, listing.error().text());
    return false;
  }
  struct stat st;
  while (true) {
    auto e = listing->nextView();
    if (!e) {
      log::Printf("Read recordings for {}: {}", camera, e.error().text());
      return false;
    }
    if (!*e) return true;
    if ((*e)->type != DT_REG || !matchesName(pattern, (*e)->name)) continue;
    if (!activePrefix.empty() && startsWith((*e)->name, activePrefix)) continue;
    if (!root.lstatEntry(**e, st) || !S_ISREG(st.st_mode) || !(modTime(st) < cutoff)) continue;
    if (auto rm = root.unlink((*e)->name); !rm)
      log::Printf("Remove expired recording file for {}: {}", camera, rm.error().text());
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

  OldestFirst clips(*base);
  while (true) {
    auto e = listing->nextView();
    if (!e) return e.error();
    if (!*e) break;
    std::string_view name = (*e)->name;
    if ((*e)->type != DT_DIR || startsWith(name, ".") || !cameraName().fullMatch(name)) continue;
    clips.gather(name);
  }
  listing->close();
  clips.order();

  // The sizes are added up oldest first and only as far as the target needs: the clips
  // that would go first already make room, or every clip has been counted.
  std::vector<StoredClip> oldest;
  uint64_t clipBytes = 0;
  for (size_t counted = 0; *free + clipBytes < targetFreeBytes && clips.takeNext(oldest);)
    for (; counted < oldest.size(); ++counted)
      if (oldest[counted].size > 0) clipBytes += uint64_t(oldest[counted].size);
  if (*free + clipBytes < targetFreeBytes) return Pruned{0, 0, true};
  if (oldest.empty()) return Pruned{};

  Pruned out;
  for (size_t i = 0;; ++i) {
    while (i == oldest.size() && clips.takeNext(oldest)) {
    }
    if (i == oldest.size()) break;
    const StoredClip& clip = oldest[i];
    const std::string& camera = clips.camera(clip);
    const std::string name(clips.name(clip));
    if (auto rm = clips.root(clip.camera).unlink(name); !rm) {
      log::Printf("FIFO loop prune failed for {}/{}: {}", camera, name, rm.error().text());
      continue;
    }
    out.removed++;
    if (clip.size > 0) out.freed += uint64_t(clip.size);
    auto now = freeBytes();
    if (now && *now >= targetFreeBytes) break;
  }
  if (out.removed > 0)
    log::Printf("FIFO loop storage: pruned {} oldest clip(s), freed {:.1f} MiB", out.removed,
                double(out.freed) / 1048576.0);
  return out;
}

}  // namespace vorn::recorder
