/*
 * Makes recordings viewable in browsers by running ffmpeg on demand, for thumbnails and for an HLS
 * stream of six-second parts. A playlist request probes the duration and lists the parts; a part
 * request looks in a small shared memory cache, waits for an encoder slot on a miss, then encodes,
 * stores and serves. Thumbnails wait on a separate slot and are not kept in that cache. The child
 * processes read the clip through the descriptor the handler opened, not through a path.
 */
#include "backend/recordings/compatible_playback.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "backend/recordings/recordings_library.hpp"
#include "http/file_server.hpp"
#include "http/writers.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "tasks/slots.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

// At six seconds a part, this is at most 72 seconds of video, shared by all viewers.
constexpr std::size_t CachedParts = 12;

}  // namespace

// Returns a share of the bytes, so a part being sent stays valid even if it is evicted meanwhile.
std::shared_ptr<const std::string> PlaybackCache::find(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = parts_.find(key);
  return it == parts_.end() ? nullptr : it->second;
}

// The first copy stored under a key stays. When full, the part stored longest ago goes, however
// recently it was read: a thirteenth key pushes out the first. The map and the key queue must hold
// the same keys, so both change under one lock.
void PlaybackCache::store(const std::string& key, std::shared_ptr<const std::string> part) {
  std::lock_guard lock(mu_);
  if (parts_.count(key)) return;
  while (keys_.size() >= CachedParts) {
    parts_.erase(keys_.front());
    keys_.pop_front();
  }
  parts_.emplace(key, std::move(part));
  keys_.push_back(key);
}

std::size_t PlaybackCache::size() const {
  std::lock_guard lock(mu_);
  return parts_.size();
}

namespace {

std::string seconds3(double offset) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", offset);
  return buf;
}

// Size and modification time are part of the key, so a recording that is still growing or was
// replaced gets new keys and its old parts are never served for it.
std::string partKey(const OpenClip& clip, int n) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clip.modTime().time_since_epoch()).count();
  return clip.camera + "/" + clip.name + "/" + std::to_string(clip.info.st_size) + "/" + std::to_string(ns) + "/" +
         std::to_string(n);
}

void servePart(http::ResponseWriter& w, http::Request& r, const OpenClip& clip, int n, const std::string& bytes) {
  w.header().set("Content-Type", "video/mp2t");
  w.header().set("Cache-Control", "private, max-age=3600");
  http::ServeContent(w, r, std::to_string(n) + ".ts", clip.modTime(), bytes);
}

}  // namespace

// The clip's descriptor becomes number 3 in the child and is read through /proc, so ffmpeg opens
// the very file that was checked, even if its name changes. The forced mov format and disabled
// data references stop a crafted clip from selecting another demuxer or pulling in other files.
Result<std::string> recordingImage(const tasks::Context& ctx, const platform::System& sys, int clip,
                                   std::string_view filter, double offset) {
  auto run = process::Command(sys.path(paths::Ffmpeg),
                              {"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "2", "-ss", seconds3(offset),
                               "-f", "mov", "-enable_drefs", "0", "-i", "/proc/self/fd/3", "-map", "0:v:0", "-frames:v",
                               "1", "-vf", std::string(filter), "-threads", "1", "-f", "image2pipe", "-c:v", "mjpeg",
                               "-q:v", "2", "pipe:1"})
                 .extraFile(clip)
                 .outputLimit(16 << 20)
                 .timeout(12s)
                 .run(ctx);
  if (!run) return run.error();
  if (auto s = run->status(); !s) return s.error();
  // A cut JPEG would still look like output, so reaching the limit is an error.
  if (run->outTruncated) return Error("recording image exceeded its output limit");
  return std::move(run->out);
}

// Expects ffprobe's JSON, where the duration is a string, as in
// {"format":{"duration":"12.345000"}}. Other shapes give an error, not zero.
Result<double> parseProbeDuration(std::string_view text) {
  auto v = json::ParseFirst(text, 1 << 20);
  if (!v) return v.error();
  if (!v->is_object() || !v->contains("format") || !(*v)["format"].is_object()) return Error("no format in the probe");
  const auto& format = (*v)["format"];
  if (!format.contains("duration") || !format["duration"].is_string()) return Error("no duration in the probe");
  const std::string& s = format["duration"].get_ref<const std::string&>();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an older value would be mistaken
  // for one.
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  // The whole string must be consumed: "12.5" passes, "N/A" and "12.5s" do not. "inf" and "nan" do
  // parse, which is why compatibleRecording tests for a finite value.
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) return Error("unparsable duration \"" + s + "\"");
  return d;
}

Result<double> recordingDuration(const tasks::Context& ctx, const platform::System& sys, int clip) {
  auto run = process::Command(sys.path(paths::Ffprobe), {"-v", "error", "-f", "mov", "-enable_drefs", "0",
                                                         "-show_entries", "format=duration", "-of", "json",
                                                         "/proc/self/fd/3"})
                 .extraFile(clip)
                 .outputLimit(1 << 20)
                 .timeout(4s)
                 .run(ctx);
  if (!run) return run.error();
  if (auto s = run->status(); !s) return s.error();
  return parseProbeDuration(run->out);
}

// Part n covers the six seconds from 6n, so part 3 starts at 18. The same start is the output
// timestamp offset, which lets separately encoded parts play on as one timeline. At 15 frames a
// second, a keyframe interval of 90 spans a whole part. Width is capped at 1280 and both sides are
// made even, as yuv420p needs: a source 1920 wide gives 1280x720, one 853 wide gives 852x478.
Result<std::string> encodePlaybackPart(const tasks::Context& ctx, const platform::System& sys, int clip, int n) {
  const std::string start = std::to_string(6 * n);
  auto run = process::Command(
                 sys.path(paths::Ffmpeg),
                 {"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "2", "-ss", start, "-f", "mov",
                  "-enable_drefs", "0", "-i", "/proc/self/fd/3", "-t", "6", "-map", "0:v:0", "-an", "-vf",
                  "fps=15,scale='trunc(min(iw,1280)/2)*2':'trunc(ow*9/16/2)*2',setsar=1", "-c:v", "libx264",
                  "-threads", "2", "-preset", "ultrafast", "-crf", "23", "-profile:v", "baseline", "-pix_fmt",
                  "yuv420p", "-bf", "0", "-g", "90", "-maxrate", "1500k", "-bufsize", "3000k", "-output_ts_offset",
                  start, "-muxdelay", "0", "-muxpreload", "0", "-f", "mpegts", "pipe:1"})
                 .extraFile(clip)
                 .outputLimit(MaxPlaybackPartBytes)
                 .endAtOutputLimit()
                 .stderrTo(process::Output::Discard)
                 .timeout(30s)
                 .run(ctx);
  if (!run) return run.error();
  // Tested before the exit status, because a process ended at the limit may also report failure,
  // which would hide the real reason.
  if (run->outTruncated) return Error("playback segment exceeded its output limit");
  if (auto s = run->status(); !s) return s.error();
  return std::move(run->out);
}

// Accepts one spelling per number, so a part has a single URL: "7.ts" gives 7, while "07.ts",
// "+7.ts" and ".ts" give nothing. Five digits at most keep the sum within an int before the range
// check.
std::optional<int> playbackPartNumber(std::string_view asset) {
  if (asset.size() < 4 || asset.substr(asset.size() - 3) != ".ts") return std::nullopt;
  std::string_view digits = asset.substr(0, asset.size() - 3);
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > MaxPlaybackPart) return std::nullopt;
  return n;
}

// A 14-second clip lists 0.ts and 1.ts with 6 seconds and 2.ts with 2; one of exactly 12 seconds
// lists two parts and no empty third. The length must be finite, or the loop would not end; the
// caller also caps it at a day, which makes 14400 parts.
std::string playbackPlaylist(double seconds) {
  std::string out =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n";
  char buf[96];
  for (int t = 0; t < seconds; t += 6) {
    std::snprintf(buf, sizeof buf, "#EXTINF:%.6f,\n%d.ts\n", std::min(6.0, seconds - t), t / 6);
    out += buf;
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

http::Handler recordingThumbnail(const platform::System& sys, std::shared_ptr<PlaybackCache> cache) {
  return [&sys, cache = std::move(cache)](http::ResponseWriter& w, http::Request& r) {
    // The slot comes before the clip is opened, so requests waiting in line hold no open file.
    auto slot = cache->grabs.take(r.context());
    if (!slot) return;  // the client left while waiting
    auto clip = openRecording(sys, w, r);
    if (!clip) return;
    (void)w.extendWriteDeadline(15s);
    // The grab may take 12 seconds, inside the 15-second write deadline set just above.
    auto jpeg = recordingImage(r.context(), sys, clip->fd.get(), "scale=320:180,setsar=1", 0);
    // ffmpeg can exit successfully without producing a frame, so empty output counts as a failure
    // too.
    if (!jpeg || jpeg->empty()) return http::WriteError(w, 422, "Thumbnail unavailable.");
    w.header().set("Content-Type", "image/jpeg");
    w.header().set("Cache-Control", "private, max-age=86400, immutable");
    w.header().set("Content-Length", std::to_string(jpeg->size()));
    w.writeHeader(200);
    if (r.method() != "HEAD") (void)w.write(*jpeg);
  };
}

http::Handler compatibleRecording(const platform::System& sys, std::shared_ptr<PlaybackCache> shared) {
  return [&sys, shared = std::move(shared)](http::ResponseWriter& w, http::Request& r) {
    auto clip = openRecording(sys, w, r);
    if (!clip) return;
    const std::string_view asset = r.pathValue("asset");
    if (asset == "index.m3u8") {
      auto d = recordingDuration(r.context(), sys, clip->fd.get());
      // Zero, negative, non-finite and longer-than-a-day values are refused here, before
      // playbackPlaylist loops over them.
      if (!d || !std::isfinite(*d) || *d <= 0 || *d > 86400) return http::WriteError(w, 422, "Recording duration is unavailable.");
      std::string text = playbackPlaylist(*d);
      w.header().set("Content-Type", "application/vnd.apple.mpegurl");
      w.header().set("Content-Length", std::to_string(text.size()));
      w.writeHeader(200);
      if (r.method() != "HEAD") (void)w.write(text);
      return;
    }
    auto n = playbackPartNumber(asset);
    if (!n) return http::NotFound(w);
    const std::string key = partKey(*clip, *n);
    PlaybackCache& cache = *shared;
    // Looked up before asking for a slot, so a cached part is served without waiting behind a
    // running encode.
    if (auto part = cache.find(key)) return servePart(w, r, *clip, *n, *part);
    auto slot = cache.encoder.take(r.context());
    if (!slot) return;  // the client left while waiting: nothing is encoded
    // Looked up again because another request may have encoded this part while this one waited;
    // without it, two viewers would encode the same part in turn.
    if (auto part = cache.find(key)) return servePart(w, r, *clip, *n, *part);
    (void)w.extendWriteDeadline(35s);
    auto bytes = encodePlaybackPart(r.context(), sys, clip->fd.get(), *n);
    if (!bytes || bytes->empty()) {
      // Given back before the error is written, so a slow client does not hold up the next encode.
      slot->release();
      return http::WriteError(w, 422, "Compatible playback could not start. Try again.");
    }
    auto part = std::make_shared<const std::string>(std::move(*bytes));
    // Stored before sending, so the work is kept for a retry even if this client leaves midway.
    cache.store(key, part);
    servePart(w, r, *clip, *n, *part);
  };
}

}  // namespace vorn::backend
