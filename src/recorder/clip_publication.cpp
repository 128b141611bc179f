/*
 * Turns partial recordings into lasting clips: the file's boxes are checked, a torn tail is cut,
 * and the data are flushed before the rename and the directory after it. The recovery sweep sends
 * each leftover down the same path and deletes only those that the check refuses. The CSV and time
 * helpers read one segment list record and work a clip's start back from its length. Stale
 * partials are cleaned up separately, paced by the age of a marker file.
 */
#include "recorder/clip_publication.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "log/log.hpp"
#include "recorder/live_markers.hpp"
#include "recorder/retention.hpp"

namespace vorn::recorder {
namespace {

// strtod skips leading blanks and stops at the first odd character, so a leading blank is refused
// here and the end pointer must reach the end of the text: "12.5" passes, " 12.5" and "12.5s" do
// not. "nan" and "inf" still parse; segmentLength's range test drops them.
std::optional<double> parseNumber(std::string_view text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return v;
}

WallTime wallTime(const struct statx_timestamp& t) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(t.tv_sec) +
                                                                 std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

// With no birth time, a file last changed at 12:10:00 that holds 90 playable seconds is dated
// 12:08:30.
WallTime leftSegmentStart(std::optional<WallTime> born, WallTime changed, double seconds) {
  if (born) return *born;
  return changed - std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

// publishClip attaches this kind's address to its refusal, which lets recoverPartials tell a bad
// file, to be removed, from a failing volume, which ends the sweep.
const ErrorKind UnplayableSegment{"unplayable segment"};

Result<ClipCheck> publishClip(const mounted::Root& clips, int directory, const std::string& partial,
                              const std::string& clip) {
  // Opened for writing as well, because ftruncate needs it.
  auto file = clips.open(partial, O_RDWR);
  if (!file) return Wrap("open completed recording", file.error());
  ClipCheck check = checkClipFile(file->get());
  if (!check.playable) return Error(check.reason, &UnplayableSegment);
  // A torn last fragment would stop players at its start; the whole ones before it stay.
  if (check.playableEnd < check.size && ::ftruncate(file->get(), off_t(check.playableEnd)) != 0)
    return Wrap("trim completed recording", SystemError("ftruncate " + partial, errno));
  // The flush must precede the rename, or a power cut could leave the clip name on a file whose
  // data never reached the disk.
  if (::fsync(file->get()) != 0) return Wrap("flush completed recording", SystemError("fsync " + partial, errno));
  // release() gives up ownership first, so the descriptor is not closed a second time by its
  // owner. On Linux an interrupted close has already freed the descriptor, hence EINTR is no
  // failure.
  if (::close(file->release()) != 0 && errno != EINTR)
    return Wrap("close completed recording", SystemError("close " + partial, errno));
  if (auto r = clips.rename(partial, clip); !r) return Wrap("publish completed recording", r.error());
  // Makes the rename itself durable. On an error here the file already bears its clip name.
  if (::fsync(directory) != 0) return Wrap("flush recording directory", SystemError("fsync", errno));
  return check;
}

Status recoverPartials(const mounted::Root& clips, int directory, const std::string& camera,
                       const std::string& prefix) {
  auto listing = clips.list();
  if (!listing) return listing.error();
  // Names are gathered before any file is touched, since renaming or unlinking during a directory
  // scan can make it miss or repeat entries.
  std::vector<std::string> names;
  while (true) {
    auto batch = listing->next(128);
    if (!batch) return batch.error();
    if (batch->empty()) break;
    for (const auto& e : *batch)
      if (e.type == DT_REG && incompleteClip().fullMatch(e.name) && e.name.rfind(prefix, 0) == 0)
        names.push_back(e.name);
  }
  listing->close();
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct statx stx;
    // A name that has vanished since the listing, or is no regular file, is passed over; a
    // symbolic link is judged as itself, not by its target.
    if (::statx(clips.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME | STATX_BTIME, &stx) != 0 ||
        !S_ISREG(stx.stx_mode))
      continue;
    // "capture-<ID>-<NNNNNN>.partial": the clip keeps its capture's ID and sequence.
    const std::string own = name.substr(0, std::string_view("capture-").size() + 26);
    auto file = clips.open(name, O_RDONLY);
    if (!file) return Wrap("open left recording", file.error());
    const double seconds = checkClipFile(file->get()).seconds;
    file->reset();
    std::optional<WallTime> born;
    // The mask tells which fields the file system filled in; without this bit stx_btime must not
    // be used.
    if (stx.stx_mask & STATX_BTIME) born = wallTime(stx.stx_btime);
    const WallTime start = leftSegmentStart(born, wallTime(stx.stx_mtime), seconds);
    const std::string clip = clipName(start, own.substr(std::string_view("capture-").size()), name, own);
    auto published = publishClip(clips, directory, name, clip);
    if (published) {
      log::Printf("Saved left recording {} of {} as {} ({:.1f} s)", name, camera, clip, published->seconds);
      continue;
    }
    // Only a file refused as unplayable goes on to the unlink; any other error ends the sweep with
    // nothing deleted.
    if (!published.error().is(UnplayableSegment)) return published.error();
    if (auto rm = clips.unlink(name); !rm) return Wrap("remove unplayable recording", rm.error());
    log::Printf("Removed left recording {} of {}: {}", name, camera, published.error().text());
  }
  return {};
}

// Walks the line field by field with `i` on the next unread character. The line a,"b ""x""", gives
// three fields: a, then b "x", then an empty one.
Result<std::vector<std::string>> parseSegmentRecord(std::string_view line, size_t fields) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      i++;
      while (true) {
        if (i >= line.size()) return Error("extraneous or missing \" in quoted-field");
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          i++;
          break;
        }
        field += line[i++];
      }
      // After a closing quote only a comma or the end of the line may follow.
      if (i < line.size() && line[i] != ',') return Error("extraneous or missing \" in quoted-field");
    } else {
      size_t comma = line.find(',', i);
      std::string_view raw = line.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
      if (raw.find('"') != std::string_view::npos) return Error("bare \" in non-quoted-field");
      field = std::string(raw);
      i += raw.size();
    }
    out.push_back(std::move(field));
    if (i >= line.size()) break;
    i++;  // the comma
    if (i == line.size()) {
      out.emplace_back();
      break;
    }
  }
  if (out.size() != fields) return Error("wrong number of fields");
  return out;
}

std::optional<double> segmentLength(std::string_view start, std::string_view end) {
  auto a = parseNumber(start);
  auto b = parseNumber(end);
  if (!a || !b) return std::nullopt;
  double d = *b - *a;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(d > 0 && d < 86400)) return std::nullopt;
  return d;
}

WallTime segmentStart(WallTime now, std::string_view start, std::string_view end) {
  auto d = segmentLength(start, end);
  if (!d) return now;
  return now - std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(*d));
}

void pruneIncompleteClips(const mounted::Root& clips, const std::string& camera, const std::string& live,
                          const std::string& activePrefix, WallTime now) {
  std::string marker = live + "/" + std::string(PartialCleanupMarker);
  struct stat st;
  if (::stat(marker.c_str(), &st) == 0) {
    WallTime last{std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    // A marker younger than an hour ends the call; a missing one lets the cleanup run.
    if (now - last < std::chrono::hours(1)) return;
  }
  // When the removal reports failure the marker keeps its old time, so the next call tries again
  // instead of waiting an hour.
  if (!removeOlderClips(clips, camera, incompleteClip(), now - std::chrono::hours(24), activePrefix)) return;
  if (auto w = writeMarker(live, PartialCleanupMarker); !w) log::Printf("Record cleanup time for {}: {}", camera, w.error().text());
}

}  // namespace vorn::recorder
