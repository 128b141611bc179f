/*
 * Lists recorded clips page by page, opens single clips for playback, download and probing, and
 * reads or changes the clip length. Requests for one clip go through openRecording, which checks
 * the names, opens the file and answers errors itself. A listing scans camera folders into one
 * shared list that is cut back as it grows, then sorts it newest first. Its cursor carries the
 * last clip's sort fields, so no paging state is kept on the server. The order in compareClips
 * must therefore be the same for sorting, cutting and resuming.
 */
#include "backend/recordings_library.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "backend/appliance_admin.hpp"
#include "backend/camera_inventory.hpp"
#include "backend/compatible_playback.hpp"
#include "backend/media_brand.hpp"
#include "backend/recordings_timeline.hpp"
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
#include "storageadmin/request.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

constexpr size_t PageSize = 100;
constexpr size_t ScanHold = 200;  // the working list is cut back when it reaches this
// One more than a page, so that a 101st clip shows that another page exists. A cut from 200 to 101
// leaves room for 99 clips before the next sort.
constexpr size_t ScanKeep = PageSize + 1;
// Counted in encoded characters and checked before any decoding.
constexpr size_t MaxCursor = 512;

const char* const VolumeUnavailable = "Recording volume is unavailable.";
const char* const ListingUnavailable = "Recordings are temporarily unavailable.";

ClipTime fileTime(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return ClipTime(std::chrono::duration_cast<ClipTime::duration>(since));
}

// The UTC time of "20060102T150405Z", or nothing for an impossible date.
std::optional<ClipTime> stampTime(std::string_view s) {
  // The length test comes first because the fixed positions up to 15 are read without further
  // checks.
  if (s.size() < 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  // Gives -1 when a character is not a digit, which the range test below refuses for every field.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), se = num(13, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)), std::chrono::day(unsigned(d))};
  // Catches days the month lacks: 20240229 passes, 20230229 does not. Second 60 was already
  // refused above.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se);
}

// A cursor's own fields, read as a clip's JSON is read.
struct CursorFields {
  std::string camera, name, at, timeKind;
  std::int64_t bytes = 0;
  void fromJson(json::Fields& f) {
    f.get("camera", camera).get("name", name).get("at", at).get("timeKind", timeKind).get("bytes", bytes);
  }
};

// False means that the 400 has been written and the caller must just return.
bool readFilters(http::ResponseWriter& w, const http::Request& r, ClipFilter& f) {
  if (r.hasQuery("after")) {
    f.after = decodeRecordingCursor(r.query("after"));
    if (!f.after) {
      http::error(w, 400, "Invalid recording cursor.");
      return false;
    }
  }
  if (r.hasQuery("from") || r.hasQuery("until")) {
    auto from = timefmt::ParseRFC3339(r.query("from"));
    auto until = timefmt::ParseRFC3339(r.query("until"));
    // Giving either bound makes both required. Equal bounds are refused, since the half-open range
    // between them would be empty.
    if (!from || !until || timefmt::IsZero(*from) || !(*from < *until)) {
      http::error(w, 400, "Invalid recording time range.");
      return false;
    }
    f.from = *from;
    f.until = *until;
  }
  return true;
}

bool passes(const recordedClip& c, const ClipFilter& f) {
  // The range includes from and excludes until: for 10:00 to 11:00, a clip at 11:00 belongs to the
  // next range. until is read without a test because readFilters sets both or neither.
  if (f.from && !(*f.from <= c.At && c.At < *f.until)) return false;
  // Keeps only clips that sort strictly after the cursor, so the last clip of one page is not
  // repeated on the next.
  if (f.after && compareClips(c, *f.after) <= 0) return false;
  return true;
}

void sortAndKeep(std::vector<recordedClip>& list, size_t keep) {
  auto less = [](const recordedClip& a, const recordedClip& b) { return compareClips(a, b) < 0; };
  if (list.size() > keep) {
    // Only the first keep entries are put in order; the rest are dropped by the resize and need no
    // sorting.
    std::partial_sort(list.begin(), list.begin() + std::ptrdiff_t(keep), list.end(), less);
    list.resize(keep);
  } else {
    std::sort(list.begin(), list.end(), less);
  }
}

bool isNotExist(const Error& e) { return e.errnum() == ENOENT; }

std::string clipsJson(const std::vector<recordedClip>& clips) { return json::Encode(json::ToValue(clips)); }

struct SettingsBody {
  int minutes = 0;
  void fromJson(json::Fields& f) { f.get("minutes", minutes); }
};

}  // namespace

const patterns::Pattern& recordingClip() {
  // The anchored pattern has no slash, so a matching name cannot point outside its camera's
  // folder. A name such as 20240131T101500Z-AB2C-C-000012.mp4 matches, and so does the same name
  // without the second C-. The static is built once, on first use.
  static const patterns::Pattern p(R"(^[0-9]{8}T[0-9]{6}Z-[A-Z2-7]+-(C-)?[0-9]{6,}\.mp4$)");
  return p;
}

// This JSON is also the cursor's content. The time keeps its nanoseconds because a rounded one
// would compare differently from the clip itself, and the next page could repeat or skip clips.
json::Object recordedClip::toJson() const {
  return json::Object()
      .always("camera", Camera)
      .always("name", Name)
      .always("at", timefmt::FormatRFC3339Nano(At))
      .always("timeKind", TimeKind)
      .always("bytes", Bytes);
}

// A negative result puts a first: newer time, then camera, then name. The last two settle ties, so
// clips of the same instant keep one fixed order: at 10:00, "back" comes before "front" on every
// request.
int compareClips(const recordedClip& a, const recordedClip& b) {
  if (a.At != b.At) return a.At > b.At ? -1 : 1;
  if (int c = a.Camera.compare(b.Camera)) return c < 0 ? -1 : 1;
  if (int c = a.Name.compare(b.Name)) return c < 0 ? -1 : 1;
  return 0;
}

recordedClip describeClip(std::string_view camera, std::string_view name, const struct stat& info) {
  // The file's modification time is the default, marked "saved".
  recordedClip c{std::string(camera), std::string(name), fileTime(info), "saved", std::int64_t(info.st_size)};
  // Only names containing -C- have their stamp taken as the start.
  // 20240131T101500Z-AB2C-C-000012.mp4 gives 10:15:00 UTC, whatever the file's own time; an
  // impossible date leaves the "saved" time in place.
  if (name.find("-C-") != std::string_view::npos) {
    if (auto t = stampTime(name.substr(0, std::min<size_t>(16, name.size())))) {
      c.At = *t;
      c.TimeKind = "estimated-start";
    }
  }
  return c;
}

// The cursor holds the position itself, so it still works after the clip it names has been
// deleted.
std::string encodeRecordingCursor(const recordedClip& clip) {
  return crypto::Base64RawUrlEncode(clip.toJson().text());
}

std::optional<recordedClip> decodeRecordingCursor(std::string_view text) {
  if (text.size() > MaxCursor) return std::nullopt;
  auto raw = crypto::Base64RawUrlDecode(text);
  if (!raw) return std::nullopt;
  size_t end = 0;
  auto v = json::ParseFirst(*raw, json::NoLimit, &end);
  // Only white space may follow the JSON object; a second value makes the cursor invalid.
  if (!v || !v->is_object() || !text::Trim(std::string_view(*raw).substr(end)).empty()) return std::nullopt;
  CursorFields f;
  if (!json::Decode(*v, f, json::Mode::Lenient)) return std::nullopt;
  auto at = timefmt::ParseRFC3339(f.at);
  if (!at || timefmt::IsZero(*at)) return std::nullopt;
  // The names must have the form that the scan accepts. timeKind and bytes go unchecked, as
  // compareClips does not use them.
  if (!recordingCamera().fullMatch(f.camera) || !recordingClip().fullMatch(f.name)) return std::nullopt;
  return recordedClip{f.camera, f.name, *at, f.timeKind, f.bytes};
}

Result<mounted::Root> openRecordingDirectory(const mounted::Root& volume) {
  // lstat does not follow links, so a symlink or a file in the folder's place gives EINVAL. ENOENT
  // is thus left to mean that the folder is absent, which the listings answer with an empty array.
  auto st = volume.lstat(std::string(recorder::RecordingsFolder));
  if (!st) return st.error();
  if (!S_ISDIR(st->st_mode)) return systemError("open korvel-recordings", EINVAL);
  return volume.openRoot(std::string(recorder::RecordingsFolder));
}

Result<std::vector<std::string>> recordingCameraNames(const mounted::Root& recordings) {
  auto listing = recordings.list();
  if (!listing) return listing.error();
  std::vector<std::string> names;
  for (;;) {
    auto batch = listing->next(128);
    // An error midway discards the names gathered so far, so callers never take a partial list for
    // a full one.
    if (!batch) return batch.error();
    if (batch->empty()) break;
    for (const mounted::Entry& e : *batch)
      if (e.type == DT_DIR && recordingCamera().fullMatch(e.name)) names.push_back(e.name);
  }
  // Directory order is arbitrary; sorting gives the page the same order each time.
  std::sort(names.begin(), names.end());
  return names;
}

Status scanRecordingCamera(const tasks::Context& ctx, const mounted::Root& recordings, const std::string& camera,
                           std::vector<recordedClip>& list, const ClipFilter& filter) {
  // Clips are appended to the caller's list, which already holds those of earlier cameras, so a
  // cut ranks all of them together.
  auto dir = recordings.openRoot(camera);
  if (!dir) return dir.error();
  auto listing = dir->list();
  if (!listing) return listing.error();
  for (;;) {
    // Checked once per batch, so a request that has ended stops the scan within 128 entries.
    if (auto e = ctx.err()) return *e;
    auto batch = listing->next(128);
    if (!batch) return batch.error();
    if (batch->empty()) return {};
    for (const mounted::Entry& e : *batch) {
      if (e.type != DT_REG || !recordingClip().fullMatch(e.name)) continue;
      // The listing's type can be out of date by now. A clip that has vanished, is empty or is no
      // longer a regular file is passed over without failing the scan.
      auto st = dir->lstat(e.name);
      if (!st || st->st_size <= 0 || !S_ISREG(st->st_mode)) continue;
      recordedClip clip = describeClip(camera, e.name, *st);
      // Filtering has to come before the cut. Otherwise clips newer than the cursor could fill the
      // 101 places and push out those that belong on this page.
      if (!passes(clip, filter)) continue;
      list.push_back(std::move(clip));
      // A clip dropped here has 101 others ahead of it, so it cannot be on this page. This also
      // keeps the list below 200 entries between steps, however many clips are stored.
      if (list.size() >= ScanHold) sortAndKeep(list, ScanKeep);
    }
  }
}

std::string recordingsVolumePath(const platform::System& sys) { return sys.path(paths::RecordingsVolume); }

ClipTime OpenClip::modTime() const { return fileTime(info); }

// Lets openRecording tell an unusable volume (503) from a missing clip (404).
const ErrorKind RecordingVolumeUnavailable{"recording volume unavailable"};

Result<OpenClip> openRecordingClip(const platform::System& sys, const std::string& camera, const std::string& name) {
  auto volume = mounted::OpenRoot(recordingsVolumePath(sys));
  if (!volume) return Error("open recordings volume", volume.error(), &RecordingVolumeUnavailable);
  auto recordings = openRecordingDirectory(*volume);
  // An absent recordings folder is returned without the volume kind, so it ends as a 404: the
  // volume works but holds no such clip.
  if (!recordings && isNotExist(recordings.error())) return recordings.error();
  if (!recordings) return Error("open recordings directory", recordings.error(), &RecordingVolumeUnavailable);
  const std::string rel = camera + "/" + name;
  auto camSt = recordings->lstat(camera);
  // The clip is looked up only when the camera entry exists and is not a link. Otherwise camSt
  // stands in for it and the next test refuses both cases.
  auto clipSt = camSt && !S_ISLNK(camSt->st_mode) ? recordings->lstat(rel) : camSt;
  if (!camSt || S_ISLNK(camSt->st_mode) || !clipSt || S_ISLNK(clipSt->st_mode)) return Error("recording clip not found");
  // Non-blocking, so a FIFO in a clip's place cannot hold the request.
  auto fd = recordings->open(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  OpenClip clip{camera, name, {}, {}};
  // fstat works on the opened descriptor, so the type, size and time belong to the file that will
  // be served even if the name has since been given to another one.
  if (!fd || ::fstat(fd->get(), &clip.info) != 0 || !S_ISREG(clip.info.st_mode)) return Error("recording clip not found");
  // Readers of the clip (ffmpeg through /proc/self/fd/3 included) expect blocking reads.
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  clip.fd = std::move(*fd);
  return clip;
}

// An empty result means that the response has been written. Callers return at once, as a second
// answer would follow the first.
std::optional<OpenClip> openRecording(const platform::System& sys, http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  const std::string camera(r.pathValue("camera")), name(r.pathValue("clip"));
  // Both names are matched before a path is built from them. A malformed name gets the same 404 as
  // a clip that does not exist.
  if (!recordingCamera().fullMatch(camera) || !recordingClip().fullMatch(name)) {
    http::notFound(w);
    return std::nullopt;
  }
  auto clip = openRecordingClip(sys, camera, name);
  if (!clip) {
    if (clip.error().is(RecordingVolumeUnavailable)) http::error(w, 503, VolumeUnavailable);
    else http::notFound(w);
    return std::nullopt;
  }
  return std::move(*clip);
}

http::Handler listRecordingCameras(const platform::System& sys) {
  return [&sys](http::ResponseWriter& w, http::Request&) {
    w.header().set("Cache-Control", "no-store");
    auto volume = mounted::OpenRoot(recordingsVolumePath(sys));
    if (!volume) return http::error(w, 503, VolumeUnavailable);
    auto recordings = openRecordingDirectory(*volume);
    // A volume without the recordings folder is an empty list, not an error; an unusable volume
    // was answered with 503 above.
    if (!recordings && isNotExist(recordings.error())) return http::writeJson(w, 200, std::string_view("[]\n"));
    if (!recordings) return http::error(w, 503, "Recording cameras are unavailable.");
    auto names = recordingCameraNames(*recordings);
    if (!names) return http::error(w, 503, "Recording cameras are unavailable.");
    http::writeJson(w, 200, json::EncodeLine(json::ToValue(*names)));
  };
}

http::Handler listRecordings(const platform::System& sys) {
  return [&sys](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    const std::string camera = r.query("camera");
    if (!camera.empty() && !recordingCamera().fullMatch(camera)) return http::error(w, 400, "Invalid recording camera.");
    ClipFilter filter;
    if (!readFilters(w, r, filter)) return;
    auto volume = mounted::OpenRoot(recordingsVolumePath(sys));
    if (!volume) return http::error(w, 503, VolumeUnavailable);
    auto recordings = openRecordingDirectory(*volume);
    if (!recordings && isNotExist(recordings.error())) return http::writeJson(w, 200, std::string_view("[]\n"));
    if (!recordings) return http::error(w, 503, VolumeUnavailable);
    auto names = recordingCameraNames(*recordings);
    if (!names) return http::error(w, 503, ListingUnavailable);
    std::vector<recordedClip> list;
    // Matches the size at which the scan cuts the list, so it does not have to grow.
    list.reserve(ScanHold);
    for (const std::string& name : *names) {
      // The requested camera is compared with the names found, not opened directly, so an unknown
      // one gives an empty list instead of an error.
      if (!camera.empty() && name != camera) continue;
      // A failure in one camera fails the whole listing. A shorter list would look complete, and
      // its cursor would make the client skip the missing clips.
      if (!scanRecordingCamera(r.context(), *recordings, name, list, filter)) return http::error(w, 503, ListingUnavailable);
    }
    // Needed even after cuts during the scan, because clips added since the last cut are still
    // unsorted.
    sortAndKeep(list, ScanKeep);
    // With 101 clips the page holds 100 and the header points at the 100th, so the next page
    // starts with the 101st. With exactly 100 no header is sent, which marks the last page.
    if (list.size() > PageSize) {
      list.resize(PageSize);
      w.header().set("X-Vorn-Recording-After", encodeRecordingCursor(list.back()));
    }
    http::writeJson(w, 200, clipsJson(list) + "\n");
  };
}

http::Handler playRecording(const platform::System& sys, std::string stateDirectory) {
  return [&sys, stateDirectory = std::move(stateDirectory)](http::ResponseWriter& w, http::Request& r) {
    auto clip = openRecording(sys, w, r);
    if (!clip) return;
    w.header().set("Content-Type", "video/mp4");
    // Playback serves the stored file itself; only download=1 goes through branding.
    if (r.query("download") != "1") {
      // A player asks ranges in requests of their own; a whole clip over the LAN takes long.
      (void)w.extendWriteDeadline(r.headers().find("Range") ? std::chrono::nanoseconds(120s)
                                                            : std::chrono::nanoseconds(34min));
      return http::serveFile(w, r, clip->fd.get(), clip->name, clip->modTime(), clip->info.st_size);
    }
    (void)w.extendWriteDeadline(34min);
    auto branded = brandMedia(r.context(), BrandWork{&sys, stateDirectory}, clip->fd.get(), clip->name, false, 0);
    if (!branded) return http::error(w, 409, branded.error().text());
    // The size and time must come from the branded file, as its length can differ from the clip's.
    struct stat st {};
    if (::fstat(branded->fd(), &st) != 0) return http::error(w, 503, "Export unavailable");
    // The name can stand in quotes unescaped, since openRecording has matched it against
    // recordingClip.
    w.header().set("Content-Disposition", "attachment; filename=\"Korvel-Vorn-" + clip->name + "\"");
    http::serveFile(w, r, branded->fd(), clip->name, fileTime(st), st.st_size);
  };
}

http::Handler recordingCodec(const platform::System& sys) {
  return [&sys](http::ResponseWriter& w, http::Request& r) {
    auto clip = openRecording(sys, w, r);
    if (!clip) return;
    // ffprobe reads the descriptor already opened, passed as number 3, so it probes the checked
    // file and not whatever the path names now. Turning drefs off keeps the demuxer from opening
    // other files that the clip refers to. Time and output are limited because the request waits
    // for the result.
    auto run = process::Command(sys.path(paths::Ffprobe),
                                {"-v", "error", "-f", "mov", "-enable_drefs", "0", "-select_streams", "v:0",
                                 "-show_entries", "stream=codec_name", "-of", "default=noprint_wrappers=1:nokey=1",
                                 "/proc/self/fd/3"})
                   .extraFile(clip->fd.get())
                   .outputLimit(4096)
                   .timeout(3s)
                   .run(r.context());
    std::string codec = run && run->success() ? std::string(text::Trim(run->out)) : std::string();
    // Exactly one short line is expected. A failed run leaves the codec empty, and two lines or 33
    // characters are refused in the same way, so no tool output reaches the page as a codec name.
    if (codec.empty() || codec.size() > 32 || codec.find_first_of("\r\n") != std::string::npos)
      return http::error(w, 422, "Recording codec is unavailable.");
    http::writeJson(w, 200, json::Object().always("codec", codec).line());
  };
}

http::Handler recordingSettings(const platform::System& sys) {
  return [&sys](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    w.header().set("Content-Type", "application/json");
    // One handler serves both routes: GET and HEAD read the setting, while any other method goes
    // on to change it.
    if (r.method() == "GET" || r.method() == "HEAD") {
      recorder::ClipLength length = recorder::ReadClipSettings(sys);
      if (length.error) return http::error(w, 503, "Recording settings are unavailable.");
      return http::writeJson(w, 200, json::Object().always("minutes", length.minutes).line());
    }
    if (!json::IsJsonContentType(r.header("Content-Type")))
      return http::error(w, 403, "Open recording settings on Vorn OS.");
    r.limitBody(512);
    auto body = r.readAll();
    // Strict decoding, unlike the cursor's. The value must also pass Valid before a request is
    // built from it.
    SettingsBody settings;
    if (!body || !json::DecodeFirst(*body, json::NoLimit, settings, json::Mode::Strict) ||
        !recorder::ClipSettings{settings.minutes}.Valid())
      return http::error(w, 400, "Choose 10, 20, 30 minutes or 1 hour.");
    storageadmin::Request request;
    request.clipSettings = storageadmin::ClipSettings{settings.minutes};
    ApplianceAdminClient client;
    client.sys = &sys;
    // The change is made by the appliance admin service, whose status and result are passed on to
    // the page.
    auto [status, result] = sendApplianceAdmin(client, w, request);
    w.writeHeader(status);
    (void)w.write(storageadmin::encodeResult(result));
  };
}

std::vector<RouteRow> RecordingsContentRows() {
  // The timeline and bird's-eye routes get no detection sources here. The timeline therefore
  // answers with an empty marker list, and the bird's-eye view lists inventory cameras without
  // detections.
  return {
      {RouteScope::Both, "GET /api/recordings/cameras",
       [](RouterState& s) {
         // The branding mark and leftover exports are seen to once, when the first router is built.
         configureMediaBrand(*s.ui);
         // The static flag is shared by all routers in the process, so the removal uses the state
         // directory of the first one built.
         static std::once_flag leftovers;
         std::call_once(leftovers, [&] { removeBrandLeftovers(s.options.stateDirectory); });
         return listRecordingCameras(s.sys);
       }},
      {RouteScope::Both, "GET /api/recordings", [](RouterState& s) { return listRecordings(s.sys); }},
      {RouteScope::Both, "GET /api/recordings/timeline",
       [](RouterState&) { return recordingsTimelineHandler(NoDetectionSources()); }},
      {RouteScope::Both, "GET /api/live/birdseye",
       [](RouterState& s) { return birdseyeHandler(s.sys, s.options.stateDirectory, NoDetectionSources()); }},
      {RouteScope::Both, "GET /api/recordings/{camera}/{clip}",
       [](RouterState& s) { return playRecording(s.sys, s.options.stateDirectory); }},
      {RouteScope::Both, "GET /api/recordings/{camera}/{clip}/codec", [](RouterState& s) { return recordingCodec(s.sys); }},
      {RouteScope::Both, "GET /api/recordings/{camera}/{clip}/thumbnail",
       [](RouterState& s) { return recordingThumbnail(s.sys); }},
      {RouteScope::Both, "GET /api/recordings/{camera}/{clip}/playback/{asset}",
       [](RouterState& s) { return compatibleRecording(s.sys); }},
  };
}

std::vector<RouteRow> RecordingsDashboardRows() {
  // Both methods share one handler, but only the PUT, which changes the setting, carries the
  // same-origin condition.
  return {
      {RouteScope::Appliance, "GET /api/recordings/settings", [](RouterState& s) { return recordingSettings(s.sys); }},
      {RouteScope::Appliance, "PUT /api/recordings/settings", [](RouterState& s) { return recordingSettings(s.sys); },
       SameOrigin("Open recording settings on Vorn OS.")},
  };
}

}  // namespace vorn::backend
