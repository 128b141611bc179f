/*
 * Serves the recorded clips to the dashboard over HTTP: camera names, pages of clips newest first,
 * playback, branded downloads, codec and clip length. A listing goes from the mounted volume to
 * its recordings directory, the camera folders and ClipSelection, which keeps one clip more than a
 * page so that the handler knows whether to send a cursor. The next request decodes that cursor
 * into a filter and resumes behind it. Per-clip handlers go through openRecording, which answers
 * failures itself, and then work on the open descriptor rather than on the path. Handlers keep no
 * listing between requests.
 */
#include "backend/recordings/recordings_library.hpp"

#include <fcntl.h>

#include <limits.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "backend/core/appliance_admin.hpp"
#include "backend/cameras/camera_inventory.hpp"
#include "backend/recordings/compatible_playback.hpp"
#include "backend/recordings/media_brand.hpp"
#include "backend/recordings/recordings_timeline.hpp"
#include "crypto/encoding.hpp"
#include "http/file_server.hpp"
#include "http/writers.hpp"
#include "json/fields.hpp"
#include "json/http_body.hpp"
#include "json/read.hpp"
#include "mounted/mount_guard.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "recorder/clip_settings.hpp"
#include "recorder/recordings_layout.hpp"
#include "storageadmin/protocol/request.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

// A page shows 100 clips while a scan keeps 101: the extra clip is never sent and only proves that
// another page exists. The cursor limit counts encoded characters, so 512 of them hold at most 384
// bytes of JSON.
constexpr size_t PageSize = 100;
constexpr size_t ScanKeep = PageSize + 1;
constexpr size_t MaxCursor = 512;

const char* const VolumeUnavailable = "Recording volume is unavailable.";
const char* const ListingUnavailable = "Recordings are temporarily unavailable.";

// Joins both parts of the modification time before converting to the clock's own unit, so
// fractions of a second still separate files written within the same second.
ClipTime fileTime(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return ClipTime(std::chrono::duration_cast<ClipTime::duration>(since));
}

// The UTC time of "20060102T150405Z", or nothing for an impossible date.
std::optional<ClipTime> stampTime(std::string_view s) {
  // The length is tested first because positions 8 and 15 are read right after it. Characters past
  // the sixteenth are ignored.
  if (s.size() < 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  // Reads `n` digits from `at`, or gives -1 when one is not a digit; the range checks below turn
  // that -1 into a refusal of the whole stamp.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), se = num(13, 2);
  // The day has only a lower bound here, as its upper one depends on month and year and is left to
  // ok(). "20240229T235959Z" passes, "20230229T235959Z" is refused there, and a leap second
  // written as 60 is refused here.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)), std::chrono::day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se);
}

// A cursor's own fields, read as a clip's JSON is read.
struct CursorFields {
  // Fields absent from the JSON keep these defaults. An absent time, camera or name is caught by
  // the checks in decodeRecordingCursor; timeKind and bytes are taken as they come, since the
  // order does not use them.
  std::string camera, name, at, timeKind;
  std::int64_t bytes = 0;
  void fromJson(json::Fields& f) {
    f.get("camera", camera).get("name", name).get("at", at).get("timeKind", timeKind).get("bytes", bytes);
  }
};

// Fills `f` from the query. When it returns false the 400 answer is already written, so the caller
// must return without writing more.
bool readFilters(http::ResponseWriter& w, const http::Request& r, ClipFilter& f) {
  if (r.hasQuery("after")) {
    f.after = decodeRecordingCursor(r.query("after"));
    if (!f.after) {
      http::WriteError(w, 400, "Invalid recording cursor.");
      return false;
    }
  }
  // Giving either bound demands both, and `from` must lie strictly before `until`. The filter
  // therefore holds both bounds or neither, which ClipSelection::admissible relies on.
  if (r.hasQuery("from") || r.hasQuery("until")) {
    auto from = timefmt::ParseRFC3339(r.query("from"));
    auto until = timefmt::ParseRFC3339(r.query("until"));
    if (!from || !until || timefmt::IsZero(*from) || !(*from < *until)) {
      http::WriteError(w, 400, "Invalid recording time range.");
      return false;
    }
    f.from = *from;
    f.until = *until;
  }
  return true;
}

// The listing's order over the three fields it uses.
int compareOrder(ClipTime atA, std::string_view cameraA, std::string_view nameA, ClipTime atB, std::string_view cameraB,
                 std::string_view nameB) {
  // A negative result means that A is listed first, so the later time yields -1: a clip of 10:05
  // compares as -1 against one of 10:00. Camera and name only decide between equal times, which
  // keeps clips of the same second in a fixed order across pages.
  if (atA != atB) return atA > atB ? -1 : 1;
  if (int c = cameraA.compare(cameraB)) return c < 0 ? -1 : 1;
  if (int c = nameA.compare(nameB)) return c < 0 ? -1 : 1;
  return 0;
}

// The clip's time when its name carries it: "-C-" and a valid stamp.
std::optional<ClipTime> nameTime(std::string_view name) {
  // A name with the marker but an impossible date, such as month 13, also yields nothing; the clip
  // then falls back to the file's time and counts as "saved".
  if (name.find("-C-") == std::string_view::npos) return std::nullopt;
  return stampTime(name.substr(0, std::min<size_t>(16, name.size())));
}

// The newest clips that pass a filter, at most ScanKeep, in a fixed set of slots: nothing
// is allocated per directory entry. A clip whose name carries its time is ranked by name
// alone; only one that ranks among the kept is looked at, and with `deferLooks` only once
// its folder has been read, when it is still kept. A clip that fails that look (gone,
// empty, no longer a file) leaves a gap that a clip passed over earlier might have filled:
// the selection is then marked incomplete and the caller reads again without deferring.
class ClipSelection {
 public:
  ClipSelection(const ClipFilter& filter, bool deferLooks) : filter_(filter), defer_(deferLooks) {
    // The reservation covers the most slots ever in use, so `slots_` does not reallocate and the
    // references returned by admit() stay valid.
    slots_.reserve(ScanKeep);
    heap_.reserve(ScanKeep);
  }

  // Offers a clip found by an earlier scan. It must pass the filter and rank like any other, but
  // counts as already looked at, so no file is touched for it, and its own time kind is kept for
  // take().
  void seed(const recordedClip& c) {
    Key k{c.At, c.Camera, c.Name};
    if (!admissible(k)) return;
    Slot& s = admit(k);
    s.saved = c.TimeKind != "estimated-start";
    s.kind = c.TimeKind;
    s.bytes = c.Bytes;
    s.checked = true;
  }

  // Reads one camera folder; `camera` must outlive the selection.
  Status scan(const tasks::Context& ctx, const mounted::Root& recordings, const std::string& camera) {
    auto dir = recordings.openRoot(camera);
    if (!dir) return dir.error();
    auto listing = dir->list();
    if (!listing) return listing.error();
    struct stat st;
    for (size_t seen = 0;; ++seen) {
      // The check also runs before the first entry, so a cancelled request stops at the start of
      // each further folder.
      if (seen % 128 == 0)
        if (auto e = ctx.err()) return *e;
      auto e = listing->nextView();
      if (!e) return e.error();
      if (!*e) break;
      const mounted::EntryView& entry = **e;
      if (entry.type != DT_REG || !recorder::isCompletedClipName(entry.name)) continue;
      // The time comes from the name, so rank is settled before any file is looked at: a clip that
      // cannot reach the kept ones costs no lstat.
      if (auto t = nameTime(entry.name)) {
        Key k{*t, camera, entry.name};
        if (!admissible(k)) continue;
        // The slot is taken on the name alone. Later entries of this folder may still push it out,
        // and then its file is never looked at.
        if (defer_) {
          admit(k).checked = false;
          continue;
        }
        if (!dir->lstatEntry(entry, st) || st.st_size <= 0 || !S_ISREG(st.st_mode)) continue;
        Slot& s = admit(k);
        s.bytes = st.st_size;
        s.checked = true;
        continue;
      }
      // Without a time in the name the modification time decides the rank, so this look cannot be
      // deferred or skipped.
      if (!dir->lstatEntry(entry, st) || st.st_size <= 0 || !S_ISREG(st.st_mode)) continue;
      Key k{fileTime(st), camera, entry.name};
      if (!admissible(k)) continue;
      Slot& s = admit(k);
      s.saved = true;
      s.bytes = st.st_size;
      s.checked = true;
    }
    // Must run before `dir` closes, and once per folder: afterwards no kept clip of this folder is
    // unchecked, and the next folder starts with checked clips only.
    return lookAtDeferred(*dir, camera);
  }

  bool complete() const { return complete_; }

  // The kept clips in order.
  std::vector<recordedClip> take() const {
    // Copies the clips out, so the result does not depend on the selection's slots. The heap only
    // knows which clip sorts last; the full order comes from the sort below.
    std::vector<recordedClip> out;
    out.reserve(heap_.size());
    for (uint16_t i : heap_) {
      const Slot& s = slots_[i];
      out.push_back(recordedClip{std::string(*s.camera), std::string(s.name()), s.at,
                                 s.kind.empty() ? std::string(s.saved ? "saved" : "estimated-start") : s.kind, s.bytes});
    }
    std::sort(out.begin(), out.end(), [](const recordedClip& a, const recordedClip& b) { return compareClips(a, b) < 0; });
    return out;
  }

 private:
  // Views into the caller's strings, valid just for the comparison and for admit(), which copies
  // what it keeps.
  struct Key {
    ClipTime at;
    std::string_view camera, name;
  };
  // `checked` means that the file's size and type have been looked at or came with a seeded clip.
  // `gone` marks a slot for removal within lookAtDeferred and is cleared when the slot is used
  // again.
  struct Slot {
    ClipTime at;
    const std::string* camera = nullptr;
    std::string kind;  // a seeded clip's own time kind
    std::int64_t bytes = 0;
    bool saved = false, checked = false, gone = false;
    uint16_t length = 0;
    // Room for the longest file name and its terminator; the terminator matters because fstatat
    // takes this text directly.
    char text[NAME_MAX + 1];
    std::string_view name() const { return std::string_view(text, length); }
  };

  static int compare(const Key& a, const Slot& b) {
    return compareOrder(a.at, a.camera, a.name, b.at, *b.camera, b.name());
  }
  // Max-heap on the order: the front is the kept clip that sorts last.
  bool sortsBefore(uint16_t a, uint16_t b) const {
    const Slot& x = slots_[a];
    return compare(Key{x.at, *x.camera, x.name()}, slots_[b]) < 0;
  }
  void heapify() {
    std::make_heap(heap_.begin(), heap_.end(), [this](uint16_t a, uint16_t b) { return sortsBefore(a, b); });
  }

  // Passes the filter and ranks among the kept; records a clip passed over for its rank.
  bool admissible(const Key& k) {
    // Half-open range: a clip exactly at `from` passes, one exactly at `until` does not, so
    // neighbouring ranges share no clip. Testing `from` alone is enough because both bounds are
    // set together.
    if (filter_.from && !(*filter_.from <= k.at && k.at < *filter_.until)) return false;
    // Only clips strictly behind the cursor pass, the cursor's own clip excluded. The comparison
    // needs no such file on disk, so paging continues even if that clip has since been deleted.
    if (filter_.after && compareOrder(k.at, k.camera, k.name, filter_.after->At, filter_.after->Camera,
                                      filter_.after->Name) <= 0)
      return false;
    if (heap_.size() < ScanKeep) return true;
    // Set even when this clip gets in, because with full slots one clip is lost either way: this
    // one or the one it pushes out.
    passedOver_ = true;
    return compare(k, slots_[heap_.front()]) < 0;
  }

  // Takes the clip in, pushing out the one that sorts last when the slots are full.
  Slot& admit(const Key& k) {
    // Expects a key that admissible() has just accepted; with full slots it evicts without
    // comparing again. The new slot's `checked` is left for the caller to set.
    auto order = [this](uint16_t a, uint16_t b) { return sortsBefore(a, b); };
    uint16_t i;
    if (heap_.size() == ScanKeep) {
      // pop_heap moves the clip that sorts last to the back, and its slot number is reused at
      // once. With 101 kept clips the 102nd accepted one thus overwrites the last in order, and
      // the count stays at 101.
      std::pop_heap(heap_.begin(), heap_.end(), order);
      i = heap_.back();
      heap_.pop_back();
    } else if (!free_.empty()) {
      // Slots freed by vanished clips are used before new ones are added, which keeps the slot
      // count within the reservation.
      i = free_.back();
      free_.pop_back();
    } else {
      i = uint16_t(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[i];
    s.at = k.at;
    s.camera = cameraRef(k.camera);
    s.kind.clear();
    s.bytes = 0;
    s.saved = false;
    s.gone = false;
    s.length = uint16_t(std::min<size_t>(k.name.size(), NAME_MAX));
    std::memcpy(s.text, k.name.data(), s.length);
    s.text[s.length] = '\0';
    heap_.push_back(i);
    // The slot's time, camera and name must be filled in before this call, since the heap compares
    // through them.
    std::push_heap(heap_.begin(), heap_.end(), order);
    return s;
  }

  // One copy of each camera's name for the slots; the folder being read is asked for again
  // and again.
  const std::string* cameraRef(std::string_view camera) {
    // Entries of one folder come in a row, so the last name nearly always matches and the list is
    // searched only when the folder changes.
    if (last_ && *last_ == camera) return last_;
    for (const auto& c : cameras_)
      if (*c == camera) return last_ = c.get();
    return last_ = cameras_.emplace_back(std::make_unique<std::string>(camera)).get();
  }

  // The deferred look at every kept clip of the folder just read, through that folder.
  Status lookAtDeferred(const mounted::Root& dir, std::string_view camera) {
    bool dropped = false;
    struct stat st;
    for (uint16_t i : heap_) {
      Slot& s = slots_[i];
      if (s.checked || *s.camera != camera) continue;
      s.checked = true;
      // Looks the name up relative to the open folder and does not follow a link, so a link put in
      // the clip's place fails the type check instead of lending its target's size.
      if (::fstatat(dir.fd(), s.text, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size <= 0 || !S_ISREG(st.st_mode)) {
        s.gone = dropped = true;
        continue;
      }
      s.bytes = st.st_size;
    }
    if (!dropped) return {};
    // Drops the marked clips from the heap and hands their slots to later folders. The marks are
    // set in the loop above first, since that loop walks the same heap and must not change it.
    std::erase_if(heap_, [this](uint16_t i) {
      if (!slots_[i].gone) return false;
      free_.push_back(i);
      return true;
    });
    // Removing elements from the middle breaks the heap order that the next admit() depends on.
    heapify();
    // With 40 matching clips and one gone, the remaining 39 are the whole answer. With 250 and one
    // gone, 100 are kept although a clip passed over earlier belongs in the gap, so the result
    // cannot be used.
    if (passedOver_) complete_ = false;
    return {};
  }

  // Held by reference: the filter must outlive the selection.
  const ClipFilter& filter_;
  bool defer_;
  bool passedOver_ = false, complete_ = true;
  std::vector<Slot> slots_;
  std::vector<uint16_t> heap_, free_;
  // Each name has its own allocation, so the pointers in the slots stay valid while this vector
  // grows.
  std::vector<std::unique_ptr<std::string>> cameras_;
  const std::string* last_ = nullptr;
};

bool isNotExist(const Error& e) { return e.errnum() == ENOENT; }

std::string clipsJson(const std::vector<recordedClip>& clips) { return json::Encode(json::ToValue(clips)); }

// `minutes` starts at 0 and keeps that value when the body does not carry the field.
struct SettingsBody {
  int minutes = 0;
  void fromJson(json::Fields& f) { f.get("minutes", minutes); }
};

}  // namespace

// Built on first use and shared from then on. It checks the shape only: a stamp with month 13
// still matches, and nameTime sorts that out.
const patterns::Pattern& recordingClip() {
  static const patterns::Pattern p(R"(^[0-9]{8}T[0-9]{6}Z-[A-Z2-7]+-(C-)?[0-9]{6,}\.mp4$)");
  return p;
}

// Also the payload of the listing cursor. The time is written with its nanoseconds because the
// decoded value is compared with file times again; a rounded one would repeat or skip clips at a
// page boundary.
json::Object recordedClip::toJson() const {
  return json::Object()
      .always("camera", Camera)
      .always("name", Name)
      .always("at", timefmt::FormatRFC3339Nano(At))
      .always("timeKind", TimeKind)
      .always("bytes", Bytes);
}

int compareClips(const recordedClip& a, const recordedClip& b) {
  return compareOrder(a.At, a.Camera, a.Name, b.At, b.Camera, b.Name);
}

// Starts from the file's own time as "saved" and replaces both time and kind when the name carries
// a valid stamp. The stamp "20240131T101500Z" with the marker gives 10:15:00 UTC, whatever the
// file's modification time is.
recordedClip describeClip(std::string_view camera, std::string_view name, const struct stat& info) {
  recordedClip c{std::string(camera), std::string(name), fileTime(info), "saved", std::int64_t(info.st_size)};
  if (auto t = nameTime(name)) {
    c.At = *t;
    c.TimeKind = "estimated-start";
  }
  return c;
}

std::string encodeRecordingCursor(const recordedClip& clip) {
  return crypto::Base64RawUrlEncode(clip.toJson().text());
}

std::optional<recordedClip> decodeRecordingCursor(std::string_view text) {
  // Checked before decoding, so an overlong query value costs no further work.
  if (text.size() > MaxCursor) return std::nullopt;
  auto raw = crypto::Base64RawUrlDecode(text);
  if (!raw) return std::nullopt;
  size_t end = 0;
  auto v = json::ParseFirst(*raw, json::NoLimit, &end);
  // ParseFirst stops after one value and reports where; anything but blanks behind it refuses the
  // cursor.
  if (!v || !v->is_object() || !text::Trim(std::string_view(*raw).substr(end)).empty()) return std::nullopt;
  CursorFields f;
  if (!json::Decode(*v, f, json::Mode::Lenient)) return std::nullopt;
  auto at = timefmt::ParseRFC3339(f.at);
  if (!at || timefmt::IsZero(*at)) return std::nullopt;
  // The cursor comes back from the client, so its names must meet the same patterns as the path
  // values of a clip route.
  if (!recordingCamera().fullMatch(f.camera) || !recordingClip().fullMatch(f.name)) return std::nullopt;
  return recordedClip{f.camera, f.name, *at, f.timeKind, f.bytes};
}

Result<mounted::Root> openRecordingDirectory(const mounted::Root& volume) {
  // The lstat comes first so that a link is refused as EINVAL instead of being opened. ENOENT is
  // passed on unchanged, because the listing handlers answer it with an empty list.
  auto st = volume.lstat(std::string(recorder::RecordingsFolder));
  if (!st) return st.error();
  if (!S_ISDIR(st->st_mode)) return SystemError("open korvel-recordings", EINVAL);
  return volume.openRoot(std::string(recorder::RecordingsFolder));
}

Result<std::vector<std::string>> recordingCameraNames(const mounted::Root& recordings) {
  auto listing = recordings.list();
  if (!listing) return listing.error();
  std::vector<std::string> names;
  for (;;) {
    auto batch = listing->next(128);
    if (!batch) return batch.error();
    if (batch->empty()) break;
    for (const mounted::Entry& e : *batch)
      if (e.type == DT_DIR && recordingCamera().fullMatch(e.name)) names.push_back(e.name);
  }
  // Directory order is arbitrary; sorting gives the camera list a stable order between requests.
  std::sort(names.begin(), names.end());
  return names;
}

Status scanRecordingCamera(const tasks::Context& ctx, const mounted::Root& recordings, const std::string& camera,
                           std::vector<recordedClip>& list, const ClipFilter& filter) {
  // Looks at files at once, so the selection cannot become incomplete. Earlier clips are seeded
  // and compete with the new ones for the same 101 places; `list` is replaced only on success and
  // stays as it was after an error.
  ClipSelection selection(filter, false);
  for (const recordedClip& c : list) selection.seed(c);
  if (auto s = selection.scan(ctx, recordings, camera); !s) return s;
  list = selection.take();
  return {};
}

Result<std::vector<recordedClip>> newestRecordings(const tasks::Context& ctx, const mounted::Root& recordings,
                                                   const std::vector<std::string>& cameras, const ClipFilter& filter) {
  // The first round looks only at files that are still kept when their folder ends. If one of them
  // vanished and left a gap, the second round starts afresh and looks at each clip before
  // admitting it, so no admitted clip has to be dropped later.
  for (bool defer : {true, false}) {
    ClipSelection selection(filter, defer);
    for (const std::string& camera : cameras)
      if (auto s = selection.scan(ctx, recordings, camera); !s) return s.error();
    if (selection.complete()) return selection.take();
  }
  // Reading without deferring always completes.
  return Error("recordings changed while they were read");
}

std::string recordingsVolumePath(const platform::System& sys) { return sys.path(paths::RecordingsVolume); }

ClipTime OpenClip::modTime() const { return fileTime(info); }

const ErrorKind RecordingVolumeUnavailable{"recording volume unavailable"};

Result<OpenClip> openRecordingClip(const platform::System& sys, const std::string& camera, const std::string& name) {
  auto volume = mounted::OpenRoot(recordingsVolumePath(sys));
  if (!volume) return Error("open recordings volume", volume.error(), &RecordingVolumeUnavailable);
  auto recordings = openRecordingDirectory(*volume);
  // A missing directory on a mounted volume is returned without the kind and becomes a 404 in
  // openRecording; other failures up to this point carry the kind and become a 503.
  if (!recordings && isNotExist(recordings.error())) return recordings.error();
  if (!recordings) return Error("open recordings directory", recordings.error(), &RecordingVolumeUnavailable);
  const std::string rel = camera + "/" + name;
  auto camSt = recordings->lstat(camera);
  // The clip is looked up only when the camera is there and not a link. Otherwise the camera's own
  // result stands in, and the next line refuses it.
  auto clipSt = camSt && !S_ISLNK(camSt->st_mode) ? recordings->lstat(rel) : camSt;
  if (!camSt || S_ISLNK(camSt->st_mode) || !clipSt || S_ISLNK(clipSt->st_mode)) return Error("recording clip not found");
  // Non-blocking, so a FIFO in a clip's place cannot hold the request.
  auto fd = recordings->open(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  OpenClip clip{camera, name, {}, {}};
  // The name may have changed hands since the lstat above, so the decision rests on the opened
  // file itself. `info` describes exactly the descriptor that is served.
  if (!fd || ::fstat(fd->get(), &clip.info) != 0 || !S_ISREG(clip.info.st_mode)) return Error("recording clip not found");
  // Readers of the clip (ffmpeg through /proc/self/fd/3 included) expect blocking reads.
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  clip.fd = std::move(*fd);
  return clip;
}

std::optional<OpenClip> openRecording(const platform::System& sys, http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  const std::string camera(r.pathValue("camera")), name(r.pathValue("clip"));
  // Both values are matched before they are joined into a path, since openRecordingClip leaves
  // that check to its caller.
  if (!recordingCamera().fullMatch(camera) || !recordingClip().fullMatch(name)) {
    http::NotFound(w);
    return std::nullopt;
  }
  auto clip = openRecordingClip(sys, camera, name);
  if (!clip) {
    if (clip.error().is(RecordingVolumeUnavailable)) http::WriteError(w, 503, VolumeUnavailable);
    else http::NotFound(w);
    return std::nullopt;
  }
  return std::move(*clip);
}

// The handler keeps a reference to `sys`, as the others here do, so `sys` must outlive the router.
// A volume without a recordings directory answers an empty array, an unavailable volume a 503.
http::Handler listRecordingCameras(const platform::System& sys) {
  return [&sys](http::ResponseWriter& w, http::Request&) {
    w.header().set("Cache-Control", "no-store");
    auto volume = mounted::OpenRoot(recordingsVolumePath(sys));
    if (!volume) return http::WriteError(w, 503, VolumeUnavailable);
    auto recordings = openRecordingDirectory(*volume);
    if (!recordings && isNotExist(recordings.error())) return http::WriteJson(w, 200, std::string_view("[]\n"));
    if (!recordings) return http::WriteError(w, 503, "Recording cameras are unavailable.");
    auto names = recordingCameraNames(*recordings);
    if (!names) return http::WriteError(w, 503, "Recording cameras are unavailable.");
    http::WriteJson(w, 200, json::EncodeLine(json::ToValue(*names)));
  };
}

http::Handler listRecordings(const platform::System& sys) {
  return [&sys](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    const std::string camera = r.query("camera");
    if (!camera.empty() && !recordingCamera().fullMatch(camera)) return http::WriteError(w, 400, "Invalid recording camera.");
    ClipFilter filter;
    if (!readFilters(w, r, filter)) return;
    auto volume = mounted::OpenRoot(recordingsVolumePath(sys));
    if (!volume) return http::WriteError(w, 503, VolumeUnavailable);
    auto recordings = openRecordingDirectory(*volume);
    if (!recordings && isNotExist(recordings.error())) return http::WriteJson(w, 200, std::string_view("[]\n"));
    if (!recordings) return http::WriteError(w, 503, VolumeUnavailable);
    auto names = recordingCameraNames(*recordings);
    if (!names) return http::WriteError(w, 503, ListingUnavailable);
    // The requested camera only narrows the names found on disk. One that has no folder leaves no
    // names, and the answer is an empty page rather than an error.
    if (!camera.empty()) std::erase_if(*names, [&camera](const std::string& n) { return n != camera; });
    auto found = newestRecordings(r.context(), *recordings, *names, filter);
    if (!found) return http::WriteError(w, 503, ListingUnavailable);
    std::vector<recordedClip>& list = *found;
    // With 101 clips found, the 101st is cut off and the cursor is made from the 100th, so the
    // next page begins with the clip cut here. The header must be set before the body is written;
    // without it the client knows this is the last page.
    if (list.size() > PageSize) {
      list.resize(PageSize);
      w.header().set("X-Vorn-Recording-After", encodeRecordingCursor(list.back()));
    }
    http::WriteJson(w, 200, clipsJson(list) + "\n");
  };
}

http::Handler playRecording(const platform::System& sys, std::string stateDirectory) {
  return [&sys, stateDirectory = std::move(stateDirectory)](http::ResponseWriter& w, http::Request& r) {
    auto clip = openRecording(sys, w, r);
    if (!clip) return;
    w.header().set("Content-Type", "video/mp4");
    if (r.query("download") != "1") {
      // A player asks ranges in requests of their own; a whole clip over the LAN takes long.
      (void)w.extendWriteDeadline(r.headers().find("Range") ? std::chrono::nanoseconds(120s)
                                                            : std::chrono::nanoseconds(34min));
      return http::ServeFile(w, r, clip->fd.get(), clip->name, clip->modTime(), clip->info.st_size);
    }
    (void)w.extendWriteDeadline(34min);
    // `branded` has to live until ServeFile returns, because its destruction deletes the file and
    // frees the export slot. Another export in progress is one of the failures answered with 409.
    auto branded = brandMedia(r.context(), BrandWork{&sys, stateDirectory}, clip->fd.get(), clip->name, false, 0);
    if (!branded) return http::WriteError(w, 409, branded.error().text());
    struct stat st {};
    if (::fstat(branded->fd(), &st) != 0) return http::WriteError(w, 503, "Export unavailable");
    // Set only once the export exists, so error answers do not arrive as a download. The clip name
    // needs no escaping within the quotes: its pattern admits only letters, digits, hyphens and
    // the ".mp4" ending.
    w.header().set("Content-Disposition", "attachment; filename=\"Korvel-Vorn-" + clip->name + "\"");
    http::ServeFile(w, r, branded->fd(), clip->name, fileTime(st), st.st_size);
  };
}

http::Handler recordingCodec(const platform::System& sys) {
  return [&sys](http::ResponseWriter& w, http::Request& r) {
    auto clip = openRecording(sys, w, r);
    if (!clip) return;
    // The open clip is handed to the child as descriptor 3, so ffprobe reads the very file that
    // was checked, not whatever the path names by then. Fixing the format to mov and turning off
    // external data references keeps it from following references to other files.
    auto run = process::Command(sys.path(paths::Ffprobe),
                                {"-v", "error", "-f", "mov", "-enable_drefs", "0", "-select_streams", "v:0",
                                 "-show_entries", "stream=codec_name", "-of", "default=noprint_wrappers=1:nokey=1",
                                 "/proc/self/fd/3"})
                   .extraFile(clip->fd.get())
                   .outputLimit(4096)
                   .timeout(3s)
                   .run(r.context());
    std::string codec = run && run->success() ? std::string(text::Trim(run->out)) : std::string();
    // One short line is expected: "h264" with its newline trimmed passes, while two lines, an
    // empty result or more than 32 characters give a 422, as does a failed or timed-out run.
    if (codec.empty() || codec.size() > 32 || codec.find_first_of("\r\n") != std::string::npos)
      return http::WriteError(w, 422, "Recording codec is unavailable.");
    http::WriteJson(w, 200, json::Object().always("codec", codec).line());
  };
}

http::Handler recordingSettings(const platform::System& sys) {
  return [&sys](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    w.header().set("Content-Type", "application/json");
    // GET and HEAD read the setting; any other method reaching this handler is treated as a
    // change.
    if (r.method() == "GET" || r.method() == "HEAD") {
      recorder::ClipLength length = recorder::ReadClipSettings(sys);
      if (length.error) return http::WriteError(w, 503, "Recording settings are unavailable.");
      return http::WriteJson(w, 200, json::Object().always("minutes", length.minutes).line());
    }
    if (!json::IsJsonContentType(r.header("Content-Type")))
      return http::WriteError(w, 403, "Open recording settings on Vorn OS.");
    // The limit must be set before the body is read to have an effect.
    r.limitBody(512);
    auto body = r.readAll();
    SettingsBody settings;
    if (!body || !json::DecodeFirst(*body, json::NoLimit, settings, json::Mode::Strict) ||
        !recorder::ClipSettings{settings.minutes}.Valid())
      return http::WriteError(w, 400, "Choose 10, 20, 30 minutes or 1 hour.");
    // The setting is not written here. The request goes to the appliance's admin side, whose
    // status and result are passed on as the answer.
    storageadmin::Request request;
    request.clipSettings = storageadmin::ClipSettings{settings.minutes};
    ApplianceAdminClient client;
    client.sys = &sys;
    auto [status, result] = sendApplianceAdmin(client, w, request);
    w.writeHeader(status);
    (void)w.write(storageadmin::encodeResult(result));
  };
}

std::vector<RouteRow> RecordingsContentRows(std::function<DetectionSources(RouterState&)> sources) {
  // An empty function would throw when called, so it is replaced before the rows below copy it.
  if (!sources) sources = [](RouterState&) { return NoDetectionSources(); };
  return {
      {RouteScope::Both, "GET /api/recordings/cameras",
       [](RouterState& s) {
         // The branding mark and leftover exports are seen to once, when the first router is built.
         configureMediaBrand(*s.ui);
         // The flag is shared by the whole process: a router built later must not repeat the
         // removal, which could delete the file of an export then running.
         static std::once_flag leftovers;
         std::call_once(leftovers, [&] { removeBrandLeftovers(s.options.stateDirectory); });
         return listRecordingCameras(s.sys);
       }},
      {RouteScope::Both, "GET /api/recordings", [](RouterState& s) { return listRecordings(s.sys); }},
      {RouteScope::Both, "GET /api/recordings/timeline",
       [sources](RouterState& s) { return recordingsTimelineHandler(sources(s)); }},
      {RouteScope::Both, "GET /api/live/birdseye",
       [sources](RouterState& s) { return birdseyeHandler(s.sys, s.options.stateDirectory, sources(s)); }},
      {RouteScope::Both, "GET /api/recordings/{camera}/{clip}",
       [](RouterState& s) { return playRecording(s.sys, s.options.stateDirectory); }},
      {RouteScope::Both, "GET /api/recordings/{camera}/{clip}/codec", [](RouterState& s) { return recordingCodec(s.sys); }},
      {RouteScope::Both, "GET /api/recordings/{camera}/{clip}/thumbnail",
       [](RouterState& s) { return recordingThumbnail(s.sys, s.services.playback); }},
      {RouteScope::Both, "GET /api/recordings/{camera}/{clip}/playback/{asset}",
       [](RouterState& s) { return compatibleRecording(s.sys, s.services.playback); }},
  };
}

// Both methods share one handler, which branches on the method; only the changing one carries the
// same-origin condition.
std::vector<RouteRow> RecordingsDashboardRows() {
  return {
      {RouteScope::Appliance, "GET /api/recordings/settings", [](RouterState& s) { return recordingSettings(s.sys); }},
      {RouteScope::Appliance, "PUT /api/recordings/settings", [](RouterState& s) { return recordingSettings(s.sys); },
       SameOrigin("Open recording settings on Vorn OS.")},
  };
}

}  // namespace vorn::backend
