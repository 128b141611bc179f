/*
 * Turns a stretch of a recorded clip into an evidence file and later hands that file out. An
 * export request runs through one handler in a fixed order: role, body, source, vault, encoding,
 * probe, digest, audit row, answer. Each step relies on the one before it, and once the evidence
 * file exists, a failed step deletes it before answering. The download handler finds the file
 * again by its identifier alone and writes its own audit row before sending a byte. Both share one
 * ForensicExports object, whose mutex guards the running count and the replaceable encoder.
 */
#include "backend/recordings/forensic_export.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "backend/users/audit_log.hpp"
#include "backend/users/rbac.hpp"
#include "backend/recordings/recordings_library.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "files/names.hpp"
#include "files/atomic_file.hpp"
#include "files/directories.hpp"
#include "files/unique_fd.hpp"
#include "http/file_server.hpp"
#include "http/writers.hpp"
#include "json/object.hpp"
#include "log/log.hpp"
#include "patterns/pattern.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

// Applied twice to one encoding: to the context the handler passes on and to the ffmpeg process
// itself. The handler's write deadline is 30 s longer, which leaves room for the probe (up to 20
// s), the digest and the answer.
constexpr auto EncodeLimit = 180s;
// The same answer serves a refused name and a clip that cannot be opened, so a caller does not
// learn which of the two it was.
const char* const ClipNotFound = "Recording clip not found for camera";

// Fixed notation with two decimals: 12.3456 becomes "12.35", and a small value never turns into
// exponent form.
std::string seconds2(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", s);
  return buf;
}

// The length test comes first because the subtraction is unsigned and would wrap for a text
// shorter than the suffix. Case counts: "a.MP4" does not end with ".mp4".
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An open source that is a file, not a directory; non-blocking while opening, so a FIFO
// named by the setting cannot hold the request.
std::optional<files::UniqueFd> openOverride(const std::string& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Owns the open clip. ForensicEncode only borrows the descriptor number, so this object has to
// live until the encoder has returned.
struct Source {
  files::UniqueFd fd;
  bool mov = true;
};

// The clip of an export: the configured override when it names a file, else the camera's
// clip on the mounted recordings volume, opened without following links.
std::optional<Source> resolveRecordingFileForExport(const platform::System& sys, const ForensicExports& exports,
                                                    const std::string& camera, const std::string& clip) {
  const std::string override(text::Trim(exports.settings().sourceOverrideSetting));
  // An override that is set but cannot be opened is no error: the search goes on with the camera's
  // own clip.
  if (!override.empty()) {
    if (auto fd = openOverride(override)) {
      log::Printf("forensic export of {}/{} reads the source override {}", camera, clip, override);
      // Only these two endings force the MOV demuxer. For an override with another name ffmpeg
      // works out the format by itself.
      return Source{std::move(*fd), endsWith(override, ".mp4") || endsWith(override, ".mov")};
    }
  }
  // Both names are checked before they are used to look up a file on the recordings volume.
  if (!validForensicName(camera) || !validForensicName(clip)) return std::nullopt;
  auto opened = openRecordingClip(sys, camera, clip);
  if (!opened) return std::nullopt;
  return Source{std::move(opened->fd), true};
}

// Both values come from the same read of the file, so the size and the digest in the audit row
// describe the same bytes.
struct Digest {
  std::string hex;
  std::int64_t bytes = 0;
};

// Syncs the evidence file and its directory, then digests it in one read from its start.
Result<Digest> sealAndDigest(const std::string& dir, int fd) {
  if (::fsync(fd) != 0) return SystemError("sync evidence", errno);
  // The digest has to cover the file from byte 0, wherever earlier use left this descriptor's
  // position.
  if (::lseek(fd, 0, SEEK_SET) != 0) return SystemError("rewind evidence", errno);
  auto d = crypto::Sha256Fd(fd);
  if (!d) return d.error();
  // Syncing a file does not make its name durable. The new directory entry needs a sync of its
  // own, or a power loss could leave an audit row whose file is gone.
  if (auto s = files::SyncDirectory(dir); !s) return s.error();
  return Digest{d->hex, std::int64_t(d->size)};
}

// Evidence is for the dashboard's account alone: the vault is 0700, also when an earlier
// version made it 0755.
bool privateVault(const std::string& dir) {
  if (!files::MakeDirectory(dir, 0700, true)) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The mask picks the group and other bits: 0755 & 077 is 055, so the mode is tightened, while
  // 0700 & 077 is 0 and chmod is skipped. A vault that cannot be tightened counts as a failure.
  return (st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace

// The clip and the reason are each accepted under two keys, and the handler picks between them. A
// key that is absent leaves its default, so a durationSec of 0 also stands for "not given".
void ForensicExportBody::fromJson(json::Fields& f) {
  f.get("camera", camera)
      .get("clipName", clipName)
      .get("clip", clip)
      .get("startSec", startSec)
      .get("durationSec", durationSec)
      .get("recordedAt", recordedAt)
      .get("export_reason", export_reason)
      .get("exportReason", exportReason);
}

std::optional<ForensicExportBody> parseForensicExportBody(std::string_view text) {
  if (text.size() > MaxForensicBody) return std::nullopt;
  ForensicExportBody body;
  if (!json::DecodeFirst(text, MaxForensicBody, body, json::Mode::Lenient)) return std::nullopt;
  // An infinite start would pass the handler's test for negative values and reach ffmpeg as the
  // text "inf".
  if (!std::isfinite(body.startSec) || !std::isfinite(body.durationSec)) return std::nullopt;
  return body;
}

// The search for ".." looks at the whole name, so "cam..1" is refused as well as ".." itself.
bool validForensicName(std::string_view name) {
  return files::PlainName(name) && name.find("..") == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

// The allowed characters include neither a dot nor a slash, so a matching identifier joined to the
// vault's path names a file directly inside it. The pattern is built once, on the first call.
bool validForensicExportID(std::string_view id) {
  static const patterns::Pattern p("^[a-zA-Z0-9_-]{8,64}$");
  return p.fullMatch(id);
}

// With its prefix the identifier is 20 characters long and passes validForensicExportID, which the
// download depends on. Should two ever be equal, the handler's exclusive open fails instead of
// overwriting the older evidence.
std::string randomExportID() { return "exp_" + crypto::HexEncode(crypto::RandomBytes(8)); }

// The handler uses the returned text twice, for the picture and as "watermark" in the audit row,
// so the two can be compared later.
std::string forensicCaption(std::string_view camera, std::string_view recordedAt, std::string_view localTime,
                            std::string_view user) {
  return "KORVEL VORN OS | Local: " + std::string(localTime) + " | Exported by: " + std::string(user) + " | " +
         std::string(camera) + " | Rec: " + std::string(recordedAt);
}

std::optional<std::string> forensicRecordedAt(std::string_view text) {
  auto t = timefmt::ParseRFC3339Zoned(text);
  if (!t) return std::nullopt;
  return timefmt::FormatRFC3339(t->time, t->offset);
}

// Uses localtime_r because it fills the caller's own struct; localtime would share one buffer
// between requests running at the same time.
std::string forensicLocalTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[96];
  // On 0 the buffer's contents are undefined, so an empty text is returned instead.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0) return {};
  return buf;
}

// The height is computed from the width to give a 16:9 picture and rounded down to an even number,
// which H.264 with halved colour planes needs. A width of 854 gives 480.375, and
// trunc(480.375/2)*2 is 480. A 640x480 source is squeezed to 640x360, and setsar=1 makes players
// show those pixels as square.
std::vector<std::string> forensicExportArguments(const platform::System& sys, const ForensicEncode& e) {
  // The caption is never part of the filter text: drawtext reads it from descriptor 4 and
  // draws it as it stands, so no character of it can reach the filter graph's syntax.
  const std::string filter = "scale=iw:trunc(iw*9/16/2)*2,setsar=1,drawtext=fontfile=" + sys.path(paths::CaptionFont) +
                             ":textfile=/proc/self/fd/4:expansion=none:fontsize=h/34:fontcolor=white@0.92:box=1:"
                             "boxcolor=black@0.6:boxborderw=8:x=16:y=h-th-16";
  // "-y" is required because the handler has already created the output file, and ffmpeg would
  // otherwise refuse to write to it.
  std::vector<std::string> a = {"-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
  // Standing before "-i", the offset makes ffmpeg seek in the source. After it, everything up to
  // the start would be decoded and thrown away.
  if (e.start > 0) a.insert(a.end(), {"-ss", seconds2(e.start)});
  // These options also apply to the input that follows them, so they must stay ahead of "-i".
  // Naming the demuxer stops ffmpeg from guessing another format from the content, and external
  // data references stay off, so the clip cannot pull in other files.
  if (e.movSource) a.insert(a.end(), {"-f", "mov", "-enable_drefs", "0"});
  // "-t" follows the input and therefore limits the length of the output. "+faststart" moves the
  // index to the front in a second pass over the finished file, so the output has to be seekable.
  a.insert(a.end(), {"-i", "/proc/self/fd/3", "-t", seconds2(e.duration), "-vf", filter, "-c:v", "libx264", "-preset",
                     "veryfast", "-crf", "23", "-c:a", "aac", "-movflags", "+faststart", "-f", "mp4",
                     e.outputFd >= 0 ? "/proc/self/fd/5" : e.output});
  return a;
}

Status runFFmpegForensicExport(const tasks::Context& ctx, const platform::System& sys, const ForensicEncode& e) {
  // A file in memory has no name on any disk and vanishes with its last descriptor, so no exit
  // path has to clean it up.
  files::UniqueFd caption(::memfd_create("forensic-caption", MFD_CLOEXEC));
  if (!caption) return SystemError("make caption file", errno);
  // The write leaves this descriptor at the end of the text. No rewind is needed, because opening
  // /proc/self/fd/4 gives the reader a fresh position at 0.
  if (auto s = files::WriteAll(caption.get(), e.caption); !s) return s.error();
  // The order of the extraFile calls sets the child's descriptor numbers: source 3, caption 4,
  // output 5. The arguments and the filter name those numbers, so a changed order here must be
  // matched there.
  auto run = process::Command(sys.path(paths::Ffmpeg), forensicExportArguments(sys, e))
                 .combineOutput()
                 .outputLimit(64 << 10)
                 .extraFile(e.source)
                 .extraFile(caption.get())
                 .extraFile(e.outputFd)
                 .timeout(EncodeLimit)
                 .run(ctx);
  // Two kinds of failure are told apart: here the command gave no result at all, below it ran and
  // ended badly, in which case its combined output goes into the message.
  if (!run) return Error("ffmpeg forensic export failed", run.error());
  if (auto s = run->status(); !s)
    return Error("ffmpeg forensic export failed: " + s.error().text() + " (" + std::string(text::Trim(run->out)) + ")",
                 s.error().kind());
  return {};
}

// There are three outcomes: an error when ffprobe fails, an empty optional when it finds no video
// stream, and otherwise a length. Only the first video stream is selected, so a file with nothing
// but sound prints no "codec_type=video" line.
Result<std::optional<double>> forensicVideoSeconds(const tasks::Context& ctx, const platform::System& sys, int file) {
  auto run = process::Command(sys.path(paths::Ffprobe), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                         "stream=codec_type:format=duration", "-of",
                                                         "default=noprint_wrappers=1", "/proc/self/fd/3"})
                 .extraFile(file)
                 .outputLimit(64 << 10)
                 .timeout(20s)
                 .run(ctx);
  if (!run) return run.error();
  if (auto s = run->status(); !s) return s.error();
  bool video = false;
  std::optional<double> seconds;
  for (std::string_view line : text::Fields(run->out)) {
    if (line == "codec_type=video") video = true;
    if (line.substr(0, 9) == "duration=") {
      const std::string v(line.substr(9));
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      // The whole value must be a number. For "duration=N/A" strtod stops at the first character,
      // so the length stays unset.
      if (!v.empty() && end == v.c_str() + v.size() && std::isfinite(d) && d >= 0) seconds = d;
    }
  }
  if (!video) return std::optional<double>();
  // A video stream without a readable length is reported as 0 seconds, which the handler still
  // accepts as a picture.
  return std::optional<double>(seconds.value_or(0));
}

ForensicExportSettings ForensicExports::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void ForensicExports::setRunnerForTesting(Runner runner) {
  std::lock_guard lock(mu_);
  runner_ = std::move(runner);
}

// Returns a copy, so the lock is not held during an encoding, and replacing the runner does not
// disturb one already under way.
ForensicExports::Runner ForensicExports::runner() const {
  std::lock_guard lock(mu_);
  if (runner_) return runner_;
  return runFFmpegForensicExport;
}

// Both handlers call this for each request and must get the same answer, or a download would look
// in another place than the export wrote to. A state directory of "/data/state" gives
// "/data/state/exports".
std::string ForensicExports::exportsDir(const platform::System& sys, std::string_view stateDirectory) const {
  const std::string setting(text::Trim(settings().exportsDirSetting));
  if (!setting.empty()) return setting;
  std::string state(text::Trim(stateDirectory));
  if (state.empty()) state = sys.path(paths::DefaultStateDir);
  return state + "/exports";
}

void ForensicExports::enter() {
  std::lock_guard lock(mu_);
  ++active_;
}

// Only the change to zero wakes the waiters, since waitIdle waits for nothing else. The count
// changes under the same mutex the waiter tests it with, so no wake-up is lost.
void ForensicExports::leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

int ForensicExports::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

// False means the limit passed with an export still running. True describes that moment only:
// nothing here keeps a new export from starting right afterwards.
bool ForensicExports::waitIdle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return active_ == 0; });
}

// The handler keeps a reference to sys, which must outlive it, but shares ownership of the exports
// object. Names, times and the vault are settled before the file is created, so a refusal up to
// that point leaves no file behind.
http::Handler forensicExportHandler(const platform::System& sys, std::string stateDirectory,
                                    std::shared_ptr<ForensicExports> exportsOwned, Accounts accounts) {
  return [&sys, stateDirectory = std::move(stateDirectory), exportsOwned = std::move(exportsOwned),
          accounts = std::move(accounts)](http::ResponseWriter& w, http::Request& r) {
    ForensicExports& exports = *exportsOwned;
    auto role = requireRole(accounts, w, r, {RoleInvestigator, RoleAdmin});
    if (!role.allowed) return;
    w.header().set("Cache-Control", "no-store");
    r.limitBody(MaxForensicBody);
    auto text = r.readAll();
    auto body = text ? parseForensicExportBody(*text) : std::nullopt;
    if (!body) return http::WriteError(w, 400, "Invalid forensic export payload");

    std::string reason(text::Trim(body->export_reason));
    // The second spelling is read only when the first is blank after trimming; a reason of spaces
    // alone counts as missing.
    if (reason.empty()) reason = std::string(text::Trim(body->exportReason));
    if (reason.empty()) return http::WriteError(w, 400, "export_reason is required for tamper-proof forensic export");

    std::string clip(text::Trim(body->clipName));
    if (clip.empty()) clip = std::string(text::Trim(body->clip));
    const std::string camera(text::Trim(body->camera));
    auto source = resolveRecordingFileForExport(sys, exports, camera, clip);
    if (!source) return http::WriteError(w, 404, ClipNotFound);

    // Zero and negative lengths become 60 seconds. A length over the cap is refused rather than
    // shortened: 120 passes, 120.5 does not.
    const double duration = body->durationSec > 0 ? body->durationSec : 60;
    if (duration > MaxForensicSeconds)
      return http::WriteError(w, 400, "Forensic evidence export is capped at 120 seconds (2 minutes)");
    const double start = body->startSec < 0 ? 0 : body->startSec;

    // The clock is read once, so the local time in the caption and a recordedAt filled in by
    // default name the same instant.
    const auto now = sys.now();
    // The caption is evidence: the recording time is a time, not text a caller chooses.
    std::string recordedAt(text::Trim(body->recordedAt));
    if (recordedAt.empty()) {
      recordedAt = timefmt::FormatRFC3339(now);
    } else if (auto t = forensicRecordedAt(recordedAt)) {
      recordedAt = *t;
    } else {
      return http::WriteError(w, 400, "recordedAt must be an RFC 3339 time");
    }
    const std::string localTime = forensicLocalTime(now);

    const std::string dir = exports.exportsDir(sys, stateDirectory);
    if (!privateVault(dir)) return http::WriteError(w, 500, "Could not prepare forensic exports vault");

    const std::string id = randomExportID();
    const std::string output = dir + "/" + id + ".mp4";
    const std::string caption = forensicCaption(camera, recordedAt, localTime, role.caller.username);
    // Made private before any byte of evidence is in it; ffmpeg writes through it.
    files::UniqueFd evidence(::open(output.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!evidence) return http::WriteError(w, 500, "Could not prepare forensic exports vault");

    // The export counts as running from here until the handler returns, through probe, digest and
    // audit row. A restart that waits for idle therefore does not cut in between the file and its
    // row.
    ForensicExports::Running running(exports);
    (void)w.extendWriteDeadline(EncodeLimit + 30s);
    // The values are matched to the fields by position, so they must follow the order of
    // ForensicEncode. The descriptors are lent: source and evidence keep owning them.
    ForensicEncode encode{source->fd.get(), source->mov, output, evidence.get(), caption, start, duration};
    if (auto s = exports.runner()(r.context().withTimeout(EncodeLimit), sys, encode); !s) {
      log::Line(s.error().text());
      ::unlink(output.c_str());
      return http::WriteError(w, 500, "Could not generate watermarked evidence clip. Try again.");
    }
    // A start past the end of the clip leaves a file without a picture: no evidence.
    auto exported = forensicVideoSeconds(r.context(), sys, evidence.get());
    // The first test catches a failed probe, the second a file without a video stream. Both remove
    // the file and give the same answer, and only the log tells them apart.
    if (!exported || !*exported) {
      log::Printf("forensic export {}: {}", id, exported ? "no video stream" : exported.error().text());
      ::unlink(output.c_str());
      return http::WriteError(w, 422, "The excerpt holds no video: its start lies past the end of the clip.");
    }
    // Digested after the encoder has finished and before the row is written, since the row has to
    // carry the final file's digest.
    auto digest = sealAndDigest(dir, evidence.get());
    if (!digest) {
      log::Printf("forensic export {}: {}", id, digest.error().text());
      ::unlink(output.c_str());
      return http::WriteError(w, 500, "Failed hashing exported MP4");
    }
    // Evidence without its audit row is not evidence: the file goes when the row cannot be
    // written. The row holds the length the file has, not the one asked for.
    const double exportedSeconds = std::round(**exported * 100) / 100;
    // The length is rounded to hundredths: 59.9734 becomes 5997 hundredths, stored as 59.97.
    AuditDetails details{{"bytes", digest->bytes},   {"durationSec", exportedSeconds}, {"exportId", id},
                         {"exportReason", reason},   {"recordedAt", recordedAt}, {"startSec", start},
                         {"watermark", caption}};
    if (auto s = recordAuditEvent(*accounts.vault, role.caller.username, role.caller.role, "forensic_export", camera + "/" + clip,
                                  details, digest->hex);
        !s) {
      ::unlink(output.c_str());
      return http::WriteError(w, 500, "Could not record the export in the audit log. Nothing was exported.");
    }
    http::WriteJson(w, 200,
                    json::Object()
                        .always("bytes", digest->bytes)
                        .always("camera", camera)
                        .always("clip", clip)
                        .always("downloadUrl", "/api/exports/forensic/" + id + "/download")
                        .always("durationSec", duration)
                        .always("exportId", id)
                        .always("exportReason", reason)
                        .always("exportedBy", role.caller.username)
                        .always("recordedAt", recordedAt)
                        .always("sha256", digest->hex)
                        .line());
  };
}

// Each request writes its own audit row, so a client that fetches the file in several ranges
// leaves several rows. A request with a Range header has 120 s to be answered, one for the whole
// file 34 minutes.
http::Handler forensicExportDownloadHandler(const platform::System& sys, std::string stateDirectory,
                                            std::shared_ptr<ForensicExports> exports, Accounts accounts) {
  return [&sys, stateDirectory = std::move(stateDirectory), exports = std::move(exports),
          accounts = std::move(accounts)](http::ResponseWriter& w, http::Request& r) {
    auto role = requireRole(accounts, w, r, {RoleInvestigator, RoleAdmin});
    if (!role.allowed) return;
    const std::string id(r.pathValue("id"));
    if (!validForensicExportID(id)) return http::WriteError(w, 400, "Invalid export ID");
    const std::string file = id + ".mp4";
    const std::string path = exports->exportsDir(sys, stateDirectory) + "/" + file;
    // A symbolic link in place of the file is refused, and the non-blocking open keeps a FIFO of
    // that name from holding the request until the type check turns it away.
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return http::WriteError(w, 404, "Exported evidence clip not found");
    // A download the audit log does not hold is not served.
    if (!recordAuditEvent(*accounts.vault, role.caller.username, role.caller.role, "forensic_export_download", id,
                          AuditDetails{{"file", file}}))
      return http::WriteError(w, 503, "Could not record the download in the audit log. Nothing was served.");
    (void)w.extendWriteDeadline(r.headers().find("Range") ? std::chrono::nanoseconds(120s)
                                                          : std::chrono::nanoseconds(34min));
    // Joins the whole seconds and the nanoseconds of the file's modification time, which is then
    // converted to the system clock's own unit for ServeFile.
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    w.header().set("Content-Type", "video/mp4");
    w.header().set("Content-Disposition", "attachment; filename=\"korvel-evidence-" + file + "\"");
    // Serves the descriptor that was checked above, so a file put under the same name in the
    // meantime is not the one sent.
    http::ServeFile(w, r, fd.get(), file,
                    std::chrono::system_clock::time_point(
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(since)),
                    st.st_size);
  };
}

// Both handlers are built from the same exports object and state directory, which is what makes an
// exported file downloadable. The path of the second row must match the downloadUrl that the
// export handler returns.
std::vector<RouteRow> ForensicExportRows() {
  return {
      {RouteScope::Both, "POST /api/exports/forensic",
       [](RouterState& s) { return forensicExportHandler(s.sys, s.options.stateDirectory, s.services.exports, Accounts(s.services)); },
       // Cutting evidence: the dashboard's own page, or a paired phone or desktop.
       SameOrigin("Open forensic export on the local appliance.", nullptr, PhoneRole | DesktopRole)},
      {RouteScope::Both, "GET /api/exports/forensic/{id}/download",
       [](RouterState& s) { return forensicExportDownloadHandler(s.sys, s.options.stateDirectory, s.services.exports, Accounts(s.services)); }},
  };
}

}  // namespace vorn::backend
