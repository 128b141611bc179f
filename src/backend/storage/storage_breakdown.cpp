/*
 * Works out how the appliance's storage is divided between system, AI models and recordings, and
 * how many days of recordings it holds. computeStorageBreakdown takes file system totals from
 * statvfs, sizes from walking the recordings and model folders, and a reserve from the recorder,
 * then passes the results to computeRetentionEstimate. Whether recordings share the root file
 * system decides which formulas apply. Sizes are unsigned, so subtractions are guarded to stop at
 * zero instead of wrapping. Nothing is cached: each request outside preview repeats the walks.
 */
#include "backend/storage/storage_breakdown.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "files/unique_fd.hpp"
#include "http/writers.hpp"
#include "platform/paths.hpp"
#include "recorder/recordings_layout.hpp"
#include "recorder/storage_guard.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

constexpr std::uint64_t LoopFullAvailable = 268435456ULL;  // 256 MiB
constexpr double MaxRetentionDays = 3650;

struct FsStats {
  std::uint64_t total = 0, available = 0;
};

// f_bavail counts blocks open to ordinary users, so blocks kept for root show up as used in
// usedOf.
std::optional<FsStats> statsOf(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return FsStats{std::uint64_t(st.f_frsize) * st.f_blocks, std::uint64_t(st.f_frsize) * st.f_bavail};
}

std::uint64_t usedOf(const FsStats& s) { return s.available < s.total ? s.total - s.available : 0; }

// Entries of an open directory (without "." and ".."), with their types as the listing says.
template <class Fn>
void eachEntry(int dirFd, Fn fn) {
  // Takes over dirFd: closedir closes it, or the failure branch does. Callers pass a dup because
  // they still need their own descriptor for fstatat and openat. The name passed to fn is
  // readdir's buffer, so fn must copy what it keeps.
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fn(name);
  }
  ::closedir(d);
}

// O_NOFOLLOW refuses a link in the last place of the path, so a linked camera folder is not
// entered.
int openDirectoryAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// m must already be 1 to 12, as it indexes the table. By the leap rule 2000 has a 29 February and
// 1900 does not.
bool daysInMonthOk(int y, int m, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = m == 2 && leap ? 29 : days[m - 1];
  return d >= 1 && d <= max;
}

}  // namespace

json::Object StorageBreakdown::toJson() const {
  return json::Object()
      .always("mode", Mode)
      .always("sharedDisk", SharedDisk)
      .always("loopActive", LoopActive)
      .always("totalBytes", TotalBytes)
      .always("osAndModelsUsedBytes", OSAndModelsUsedBytes)
      .always("aiModelsUsedBytes", AIModelsUsedBytes)
      .always("osAndModelsReserveBytes", OSAndModelsReserveBytes)
      .always("aiModelsHeadroomBytes", AIModelsHeadroomBytes)
      .always("recordingsUsedBytes", RecordingsUsedBytes)
      .always("recordingsAvailableBytes", RecordingsAvailableBytes)
      .always("recordingsPoolBytes", RecordingsPoolBytes)
      .always("recordingsClipCount", RecordingsClipCount)
      .whenNotEmpty("oldestClipAt", OldestClipAt)
      .always("loopRotating", LoopRotating)
      .whenNotEmpty("estimatedRetentionDays", EstimatedRetentionDays)
      .whenNotEmpty("retentionStatus", RetentionStatus);
}

// Accepts exactly the form "20240229T101530Z", here 29 February 2024, 10:15:30 UTC. num gives -1
// for a non-digit, which the range checks below refuse.
std::optional<WallTime> parseClipTime(std::string_view t) {
  if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  // The month is checked before daysInMonthOk uses it as an index, so the order of these
  // conditions matters.
  if (y < 0 || mo < 1 || mo > 12 || d < 0 || !daysInMonthOk(y, mo, d) || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 59)
    return std::nullopt;
  using namespace std::chrono;
  sys_days day = year{y} / month{unsigned(mo)} / std::chrono::day{unsigned(d)};
  return WallTime(day) + hours{h} + minutes{mi} + seconds{s};
}

// A full loop reports the age of the oldest clip, since older ones have been rotated out.
// Otherwise the figure is a projection: 100 GB recorded over 2 days is 50 GB a day, so a 400 GB
// pool gives "~8.0 days (Est.)". Under five minutes of recordings nothing is worked out.
RetentionEstimate computeRetentionEstimate(WallTime now, std::optional<WallTime> oldest, std::uint64_t used,
                                           std::uint64_t available, std::uint64_t pool) {
  if (used == 0 || !oldest) return {false, 0, "No recordings yet"};
  auto span = now - *oldest;
  if (span < 300s) return {false, 0, "Estimating retention…"};
  double hours = std::chrono::duration<double, std::ratio<3600>>(span).count();
  double days = hours / 24;
  // The second test is 92 percent of the pool in whole numbers: a pool of 1000 gives 92000, then
  // 46000, then 920. A zero pool is left out, as any use would pass.
  bool full = available <= LoopFullAvailable || (pool != 0 && used >= pool * 92 / 2 / 50);
  if (full) {
    if (days < 1) return {true, days, fmt::format("~{:.1f} hrs ({:.2f} days · Loop Full)", hours, days)};
    return {true, days, fmt::format("~{:.1f} days (Loop Full)", days)};
  }
  double perDay = days > 0 ? double(used) / days : 0;
  // Below 15 minutes the daily rate is too rough to project from. The perDay test also keeps the
  // division below from dividing by zero.
  if (span < 900s || pool == 0 || !(perDay > 0)) return {false, 0, "Calculating retention…"};
  double estimate = std::min(double(pool) / perDay, MaxRetentionDays);
  if (estimate < 1) return {false, estimate, fmt::format("~{:.1f} hrs (Est.)", estimate * 24)};
  return {false, estimate, fmt::format("~{:.1f} days (Est.)", estimate)};
}

// Looks exactly one level down: camera folders, then .mp4 files directly inside them. If the
// recordings folder cannot be opened, the summary stays empty.
RecordingsSummary scanRecordingsSummary(const std::string& recordingsMount) {
  RecordingsSummary out;
  std::vector<std::string> names;
  std::optional<WallTime> earliest;
  int top = ::open((recordingsMount + "/" + std::string(recorder::RecordingsFolder)).c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return out;
  files::UniqueFd topFd(top);
  eachEntry(::dup(top), [&](std::string_view camera) {
    if (camera.front() == '.') return;
    int dir = openDirectoryAt(top, std::string(camera).c_str());
    if (dir < 0) return;
    files::UniqueFd dirFd(dir);
    eachEntry(::dup(dir), [&](std::string_view file) {
      if (!file.ends_with(".mp4")) return;
      struct stat st;
      // Does not follow links, so a linked clip is not counted, nor is a directory named like one.
      // A file deleted since the listing is skipped.
      if (::fstatat(dir, std::string(file).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
      // An empty file counts as a clip but adds no bytes.
      ++out.clips;
      if (st.st_size > 0) out.bytes += std::uint64_t(st.st_size);
      names.emplace_back(file);
      WallTime m = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (!earliest || m < *earliest) earliest = m;
    });
  });
  if (names.empty()) return out;
  // Fixed-width time names sort by time, so the first name across all cameras is the oldest clip.
  // If that name does not parse, the earliest modification time is used.
  std::sort(names.begin(), names.end());
  const std::string& first = names.front();
  std::optional<WallTime> named = first.size() > 15 ? parseClipTime(std::string_view(first).substr(0, 16)) : std::nullopt;
  out.oldest = named ? named : earliest;
  return out;
}

// Adds up file lengths, not allocated blocks. A folder that is absent or cannot be opened adds
// nothing.
std::uint64_t dirSizeBytes(const std::string& folder) {
  std::uint64_t total = 0;
  // Depth first with a stack of paths (not open directories, so a wide tree cannot run out
  // of descriptors); every step refuses links.
  std::vector<std::string> stack{folder};
  while (!stack.empty()) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    files::UniqueFd dir(fd);
    eachEntry(::dup(fd), [&](std::string_view name) {
      std::string n(name);
      struct stat st;
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      if (S_ISREG(st.st_mode) && st.st_size > 0) total += std::uint64_t(st.st_size);
      else if (S_ISDIR(st.st_mode)) stack.push_back(path + "/" + n);
    });
  }
  return total;
}

StorageBreakdown computeStorageBreakdown(const platform::System& sys, bool preview) {
  StorageBreakdown b;
  b.AIModelsHeadroomBytes = AIModelsHeadroom;
  const WallTime now = sys.now();
  if (preview) {
    b.Mode = "preview";
    b.TotalBytes = 343597383680ULL;
    // The sample figures agree with each other: used plus available equals the pool, and that use
    // over 52 hours projects to about 2.9 days.
    b.OSAndModelsUsedBytes = 9663676416ULL;
    b.AIModelsUsedBytes = 440401920ULL;
    b.OSAndModelsReserveBytes = 15032385536ULL;
    b.RecordingsUsedBytes = 234075717632ULL;
    b.RecordingsAvailableBytes = 81604378624ULL;
    b.RecordingsPoolBytes = 315680096256ULL;
    b.RecordingsClipCount = 4120;
    b.OldestClipAt = timefmt::FormatRFC3339(now - 52h);
    b.EstimatedRetentionDays = 2.9;
    b.RetentionStatus = "~2.9 days (Est.)";
    return b;
  }
  const std::string rootPath = sys.path(paths::RootFs);
  std::string recordingsPath = sys.path(paths::RecordingsVolume);
  FsStats root = statsOf(rootPath).value_or(FsStats{});
  auto recStats = statsOf(recordingsPath);
  // Without a readable recordings volume the root file system stands in for it. Both paths are
  // then the same, so SharedDisk comes out true.
  if (!recStats) {
    recStats = root;
    recordingsPath = rootPath;
  }
  FsStats rec = *recStats;
  struct stat rootSt, recSt;
  bool rootOk = ::stat(rootPath.c_str(), &rootSt) == 0;
  bool recOk = ::stat(recordingsPath.c_str(), &recSt) == 0;
  // Equal device numbers mean one file system. If either stat fails, the disk is taken as shared.
  b.SharedDisk = !rootOk || !recOk || rootSt.st_dev == recSt.st_dev;

  RecordingsSummary clips = scanRecordingsSummary(sys.path(paths::RecordingsVolume));
  std::uint64_t ai = dirSizeBytes(sys.path(paths::ModelsDir)) + dirSizeBytes(sys.path(paths::AddonsDir));

  std::uint64_t rootUsed = usedOf(root);
  std::uint64_t reserve = recorder::EffectiveReserve(b.SharedDisk, rec.total);
  b.RecordingsAvailableBytes = rec.available > reserve ? rec.available - reserve : 0;
  if (b.SharedDisk) {
    b.TotalBytes = root.total;
    // On a shared disk the root's used space includes the clips, so they are taken out here to
    // avoid counting them twice.
    b.OSAndModelsUsedBytes = rootUsed > clips.bytes ? rootUsed - clips.bytes : 0;
    b.OSAndModelsReserveBytes = reserve;
    // With a total of 100, 60 used, 40 of it clips, and a reserve of 10: the system uses 20, 30 is
    // kept and the pool is 70.
    std::uint64_t kept = std::min(root.total, reserve + b.OSAndModelsUsedBytes);
    b.RecordingsPoolBytes = kept < rec.total ? rec.total - kept : 0;
  } else {
    b.TotalBytes = root.total + rec.total;
    b.OSAndModelsUsedBytes = rootUsed;
    // On separate disks this adds the recordings disk's reserve to the root's used space plus
    // model headroom, the latter capped at the root's size.
    b.OSAndModelsReserveBytes = reserve + std::min(root.total, rootUsed + AIModelsHeadroom);
    b.RecordingsPoolBytes = rec.total > reserve ? rec.total - reserve : 0;
  }
  // Reported on its own as well; it is not subtracted from OSAndModelsUsedBytes.
  b.AIModelsUsedBytes = ai;
  b.RecordingsUsedBytes = clips.bytes;
  b.RecordingsClipCount = clips.clips;
  if (clips.oldest) b.OldestClipAt = timefmt::FormatRFC3339(*clips.oldest);
  // The available figure already has the reserve taken off, so the loop counts as full while the
  // disk itself still has that much free.
  RetentionEstimate est = computeRetentionEstimate(now, clips.oldest, clips.bytes, b.RecordingsAvailableBytes,
                                                   b.RecordingsPoolBytes);
  b.LoopRotating = est.loopFull;
  b.EstimatedRetentionDays = est.days;
  b.RetentionStatus = est.text;
  return b;
}

// sys is captured by reference and must outlive the handler.
http::Handler storageBreakdownHandler(const platform::System& sys, bool preview) {
  return [&sys, preview](http::ResponseWriter& w, http::Request&) {
    http::WriteJson(w, 200, computeStorageBreakdown(sys, preview).toJson().line());
  };
}

}  // namespace vorn::backend
