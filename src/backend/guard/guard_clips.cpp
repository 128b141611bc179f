// The clip worker's steps: the watermarked preview clip from the sampled frames, the copy of
// the camera's original live video, and the incident thumbnails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "backend/cameras/camera_inventory.hpp"
#include "backend/guard/guard_events.hpp"
#include "backend/guard/guard_store.hpp"
#include "backend/live/live_frames.hpp"
#include "backend/recordings/compatible_playback.hpp"
#include "files/atomic_file.hpp"
#include "files/read_file.hpp"
#include "files/unique_fd.hpp"
#include "images/media_images.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "recorder/live_directory.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
namespace paths = platform::paths;

constexpr auto ClipLimit = 15s;
constexpr auto CaptureLimit = 45s;
constexpr auto PlaylistWait = 12s;
constexpr auto KeepAliveEvery = 1s;
constexpr std::size_t PhotoReadLimit = 16u << 20;
constexpr std::uint64_t PhotoMaxPixels = 32'000'000;
constexpr int ThumbnailWidth = 480;
constexpr int ThumbnailHeight = 270;
constexpr int ThumbnailQuality = 75;

// Takes the width from the height as 16:9, rounded down to an even number: 1080 gives 1920, while
// 480 gives 853.3 and so 852.
constexpr std::string_view FirstFrameFilter = "scale=trunc(ih*16/9/2)*2:ih,setsar=1";

// Call with m.mu held. The pointer leads into the live event list, so it must not be used after
// the lock is released or the list changes.
guardEvent* findEvent(guardMonitor& m, const std::string& id) {
  auto it = std::find_if(m.state.events.begin(), m.state.events.end(), [&](const guardEvent& e) { return e.id == id; });
  return it == m.state.events.end() ? nullptr : &*it;
}

// Removes the temporary file on every path; after a rename there is nothing left to remove.
struct TemporaryFile {
  std::string path;
  ~TemporaryFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The frames arrive on stdin as JPEGs back to back and count as two per second, so 10 frames
// become a 5 second clip. "-y" is needed because the temporary file already exists when ffmpeg
// opens it, and "+faststart" puts the index first so a browser can start before the whole file has
// arrived.
std::vector<std::string> clipArguments(const platform::System& sys, const std::string& output) {
  return {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-f", "image2pipe", "-framerate", "2",
          "-c:v", "mjpeg", "-i", "pipe:0", "-vf",
          "scale=640:360,setsar=1,drawtext=fontfile=" + sys.path(paths::CaptionFont) +
              ":text='KORVEL VORN OS':fontsize=14:fontcolor=white@0.8:x=w-tw-12:y=12",
          "-an", "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast", "-crf", "23", "-pix_fmt", "yuv420p",
          "-movflags", "+faststart", "-f", "mp4", output};
}

// Copies the video packets without encoding them again, from the second-last segment of the
// playlist and for at most 12 seconds. The protocol list keeps the playlist from making ffmpeg
// open network addresses.
std::vector<std::string> originalArguments(const std::string& playlist, const std::string& output) {
  return {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,crypto,data",
          "-live_start_index", "-2", "-i", playlist, "-map", "0:v:0", "-an", "-t", "12", "-c:v", "copy", "-aspect",
          "16:9", "-movflags", "+faststart", "-f", "mp4", output};
}

// Tells a run that gave no outcome from one that ended badly; the latter carries up to 512 bytes
// of ffmpeg's own error text.
Status ffmpegStatus(const Result<process::Outcome>& run) {
  if (!run) return run.error();
  if (Status s = run->status(); !s) {
    const std::string_view err = text::Trim(run->err);
    if (err.empty()) return s;
    return Error(s.error().text() + ": " + std::string(err.substr(0, 512)));
  }
  return {};
}

// Encodes into `temp` and publishes it as the clip file; the error is logged by the caller.
Status makePreviewClip(guardMonitor& m, const tasks::Context& ctx, const guardClip& clip, TemporaryFile& temp) {
  std::string input;
  for (const auto& frame : clip.frames) {
    if (frame) input += *frame;
  }
  auto run = process::Command(m.sys.path(paths::Ffmpeg), clipArguments(m.sys, temp.path))
                 .stdinData(std::move(input))
                 .stdoutTo(process::Output::Discard)
                 .outputLimit(64 << 10)
                 .timeout(ClipLimit)
                 .run(ctx);
  if (Status s = ffmpegStatus(run); !s) return s;
  // Taken after the encoding, which may last 15 seconds, so that other users of the monitor do not
  // wait for ffmpeg.
  std::lock_guard lock(m.mu);
  guardEvent* e = findEvent(m, clip.id);
  // The incident may have been dropped during the encoding. That is no error: the caller's
  // TemporaryFile removes the unused clip.
  if (!e) return {};
  const std::string file = guardEventFile(m.directory, clip.id, GuardClipSuffix);
  if (::rename(temp.path.c_str(), file.c_str()) != 0) return Error("rename " + temp.path + ": " + std::strerror(errno));
  temp.path.clear();
  // The flag is set first because persist() saves the state as it stands; a failed save takes it
  // back, so memory does not announce a clip the saved state lacks.
  e->clipReady = true;
  if (Status s = m.persist(); !s) {
    e->clipReady = false;
    return s;
  }
  return {};
}

// The temporary file exists from its creation with no bytes in it, so existence alone proves
// nothing about ffmpeg's output.
bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

void processGuardClip(guardMonitor& monitor, const tasks::Context& ctx, const guardClip& clip) {
  // One frame makes no motion: neither a preview nor an original is worth making.
  if (clip.frames.size() < 2) return;
  auto made = files::CreateTemporary(monitor.directory, ".incident-", ".mp4");
  if (!made) return;
  {
    // This scope removes a leftover preview before the long original capture begins. A failed
    // preview is logged and the original is still tried.
    TemporaryFile temp{*made};
    if (Status s = makePreviewClip(monitor, ctx, clip, temp); !s)
      log::Printf("Guard incident clip: {}", s.error().text());
  }
  captureOriginal(monitor, ctx, clip);
}

void captureOriginal(guardMonitor& monitor, const tasks::Context& parent, const guardClip& clip) {
  // One limit covers the whole capture: the playlist wait, the ffmpeg copy, which sets no timeout
  // of its own, and the photo.
  const tasks::Context ctx = parent.withTimeout(CaptureLimit);
  const std::string runtime = cameraRuntime(monitor.sys, clip.camera);
  if (runtime.empty()) return;

  // The recorder makes its original-resolution HLS only while someone keeps asking.
  auto [keepAlive, endKeepAlive] = ctx.withCancel();
  // Asks at once and then every second until cancelled. The thread holds its own copies of the
  // path and the context.
  std::thread asker([runtime, keepAlive = keepAlive] {
    do {
      requestPreview(keepAlive, runtime, recorder::MainVideoWord);
    } while (keepAlive.sleepFor(KeepAliveEvery));
  });
  // Runs on every return below. The stop must come before the join, or the join would wait until
  // the capture limit ends the loop; leaving the thread unjoined would terminate the process.
  struct Joined {
    std::stop_source& stop;
    std::thread& thread;
    ~Joined() {
      stop.request_stop();
      thread.join();
    }
  } joined{endKeepAlive, asker};

  // A camera marked as single-stream is read from the grid playlist instead of the main one.
  const std::string playlist(cameraRuntimeFlag(monitor.sys, clip.camera, recorder::SingleStreamMarker)
                                     ? recorder::GridPlaylistFile
                                     : recorder::MainPlaylistFile);
  const auto readyBy = tasks::Clock::now() + PlaylistWait;
  while (!livePlaylistReady(monitor.sys, runtime, playlist)) {
    if (tasks::Clock::now() >= readyBy || !waitForPreview(ctx)) return;
  }

  auto made = files::CreateTemporary(monitor.directory, ".original-", ".mp4");
  if (!made) return;
  TemporaryFile temp{*made};
  auto run = process::Command(monitor.sys.path(paths::Ffmpeg), originalArguments(runtime + "/" + playlist, temp.path))
                 .stdoutTo(process::Output::Discard)
                 .outputLimit(64 << 10)
                 .run(ctx);
  if (!ffmpegStatus(run) || !nonEmptyFile(temp.path)) return;

  // Decoded before the lock is taken, and optional: without a photo the original is still
  // published and the earlier photo stays.
  std::optional<std::string> photo;
  if (files::UniqueFd fd(::open(temp.path.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
    auto frame = recordingImage(ctx, monitor.sys, fd.get(), FirstFrameFilter, 0);
    if (frame && !frame->empty()) photo = std::move(*frame);
  }

  std::lock_guard lock(monitor.mu);
  // Looked up again because the incident may have gone during the capture; the temporary file is
  // then removed on return.
  guardEvent* e = findEvent(monitor, clip.id);
  if (!e) return;
  const std::string file = guardEventFile(monitor.directory, clip.id, GuardOriginalSuffix);
  if (::rename(temp.path.c_str(), file.c_str()) != 0) return;
  temp.path.clear();
  // The main stream's frame is a sharper incident photo than the sampled preview.
  if (photo) (void)guardWrite(guardEventFile(monitor.directory, clip.id, GuardPhotoSuffix), *photo);
  e->originalReady = true;
  if (!monitor.persist()) e->originalReady = false;
}

Result<std::string> guardPhotoThumbnail(const std::string& file) {
  const Error unavailable("photo unavailable");
  auto bytes = files::ReadFilePrefix(file, PhotoReadLimit);
  if (!bytes) return unavailable;
  std::size_t at = 0;
  // Serves the bytes in memory as a stream: `at` moves forward with each read, and 0 is returned
  // at the end.
  const images::ImageRead read = [&](unsigned char* buf, std::size_t n) {
    const std::size_t k = std::min(n, bytes->size() - at);
    std::copy_n(bytes->data() + at, k, reinterpret_cast<char*>(buf));
    at += k;
    return k;
  };
  auto size = images::ReadImageSize(read);
  // The header's size is checked before the full decode, since a small file can declare a huge
  // picture. The product is taken in 64 bits because 65535 x 65535 would overflow an int; 8000 x
  // 4000 is exactly the limit and passes.
  if (!size || size->width <= 0 || size->height <= 0 ||
      std::uint64_t(size->width) * std::uint64_t(size->height) > PhotoMaxPixels)
    return unavailable;
  // Reading the size consumed the first bytes, so the decoder has to start again from the
  // beginning.
  at = 0;
  auto thumb = images::MakeJpegFrame(read, ThumbnailWidth, ThumbnailHeight, ThumbnailQuality, PhotoMaxPixels);
  if (!thumb) return unavailable;
  return std::move(*thumb);
}

}  // namespace vorn::backend
