/*
 * Runs the live previews as a set of threads that share one state object. One thread reads
 * requests from the socket into the demand clocks; the others compare those clocks with the time
 * to start and stop ffmpeg. The grid stream runs without being asked for, and the images are made
 * from the playlists the streams write. Stopping cancels the shared context, wakes the socket
 * reader and joins the threads before the socket is closed.
 */
#include "recorder/direct_live.hpp"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "recorder/capture_command.hpp"
#include "recorder/live_markers.hpp"
#include "recorder/runtime_dir.hpp"

namespace vorn::recorder {
namespace {

// Zero means no request was ever noted. With the default 15 s, a request stamped at 12:00:00
// counts until just before 12:00:15 unless a newer one moves the clock.
bool requested(const DemandClock& clock, const DirectLiveTiming& timing) {
  int64_t at = clock.load();
  if (at == 0) return false;
  return wallNanos() - at < std::chrono::nanoseconds(timing.previewIdle).count();
}

// The playlist exists, is not empty and was written recently.
bool freshPlaylist(const std::string& path, const DirectLiveTiming& timing) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) return false;
  auto modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  auto age = std::chrono::system_clock::now().time_since_epoch() - modified;
  return age < timing.playlistFresh;
}

// Waits for a fresh playlist first, as ffmpeg would otherwise fail on a missing one or show old
// video. If the context ends during that wait, nothing is started. The image is unlinked after the
// run so that no stale picture stays behind.
void runImage(const tasks::Context& ctx, const Environment& env, const std::string& live, const std::string& prefix,
              std::string_view file, const LiveProfile& profile, const DirectLiveTiming& timing) {
  const std::string playlist = livePath(live, prefix + ".m3u8");
  while (!freshPlaylist(playlist, timing))
    if (!waitPreview(ctx, timing.playlistPoll)) return;
  auto command = ffmpegCommand(env, hlsImageArgs(live, prefix, file, profile));
  command.stdoutTo(process::Output::Discard);
  (void)command.run(ctx);
  ::unlink(livePath(live, file).c_str());
}

void writeOrRemove(const std::string& live, std::string_view marker, bool present) {
  if (present)
    (void)writeMarker(live, marker);
  else
    removeMarker(live, marker);
}

// Worker threads hold plain references into this object, so it must outlive them; the destructor
// ensures that by joining them through stopAll. A second stopAll call does nothing, and one made
// meanwhile waits for the first to finish.
struct DirectLive {
  std::stop_source stop;
  files::UniqueFd socket;
  files::UniqueFd wake;
  std::string socketPath;
  DemandClocks clocks;
  std::vector<std::thread> tasks;
  std::once_flag stopped;

  void stopAll() {
    std::call_once(stopped, [this] {
      stop.request_stop();
      // Makes the eventfd readable for the request reader, which is handed it beside the socket.
      // It may be unset when start-up failed early.
      if (wake) {
        uint64_t one = 1;
        ssize_t r = ::write(wake.get(), &one, sizeof one);
        (void)r;
      }
      // Joined before the socket is closed: the reader uses the bare descriptor number, which the
      // system could otherwise give to another file.
      for (auto& t : tasks)
        if (t.joinable()) t.join();
      socket.reset();
      ::unlink(socketPath.c_str());
    });
  }
  ~DirectLive() { stopAll(); }
};

}  // namespace

bool waitPreview(const tasks::Context& ctx, std::chrono::milliseconds d) { return ctx.sleepFor(d); }

// The camera's video is copied, not encoded, so segments can only be cut at keyframes: a camera
// with one every 4 s gives segments of about 4 s despite the 1 s target.
std::vector<std::string> hlsArgs(const std::string& live, std::string_view prefix, const PreviewSource& source) {
  auto args = cameraInputArgs(source.url);
  for (const char* a : {"-map", "0:v:0", "-an", "-c:v", "copy"}) args.emplace_back(a);
  if (source.profile.widescreen) {
    args.emplace_back("-aspect");
    args.emplace_back("16:9");
  }
  const std::string p(prefix);
  // Numbering from the epoch in microseconds keeps a restarted run from reusing segment names that
  // a player may have cached. temp_file renames files into place when complete, and omit_endlist
  // keeps players from taking the stream as finished.
  for (std::string a : {"-f", "hls", "-hls_segment_type", "fmp4", "-hls_time", "1", "-hls_list_size", "5",
                        "-hls_delete_threshold", "2", "-hls_start_number_source", "epoch_us", "-hls_flags",
                        "delete_segments+independent_segments+temp_file+omit_endlist", "-hls_fmp4_init_filename"})
    args.push_back(std::move(a));
  // A bare name, since ffmpeg puts the init file beside the playlist; the segment pattern below
  // carries its full path.
  args.push_back(p + "-init.mp4");
  args.emplace_back("-hls_segment_filename");
  args.push_back(livePath(live, p + "-%d.m4s"));
  args.push_back(livePath(live, p + ".m3u8"));
  return args;
}

std::vector<std::string> hlsImageArgs(const std::string& live, std::string_view prefix, std::string_view file,
                                      const LiveProfile& profile) {
  // The profile is copied so that only this filter runs at 2 fps; the rest of its settings still
  // apply.
  LiveProfile slow = profile;
  slow.fps = 2;
  // Reading starts at the playlist's last segment to keep the image close to live, and the
  // protocol list holds the input to local data. One file is overwritten again and again, each
  // time through a rename, so a reader does not see half an image.
  std::vector<std::string> args = {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",
                                   "-protocol_whitelist", "file,crypto,data", "-live_start_index", "-1", "-i",
                                   livePath(live, std::string(prefix) + ".m3u8"),
                                   "-map", "0:v:0", "-an", "-vf", slow.videoFilter(), "-c:v", "mjpeg", "-q:v", "6",
                                   "-threads", "1", "-f", "image2", "-update", "1", "-atomic_writing", "1",
                                   livePath(live, file)};
  return args;
}

void runHLS(const tasks::Context& ctx, const Environment& env, const std::string& live, std::string_view prefix,
            const PreviewSource& source) {
  // Clears what an earlier run left, because an old playlist could still pass freshPlaylist for up
  // to playlistFresh.
  removeLiveOutput(live, prefix);
  auto command = ffmpegCommand(env, hlsArgs(live, prefix, source));
  command.stdoutTo(process::Output::Discard);
  (void)command.run(ctx);
  // ffmpeg has ended here, so a remaining playlist would only point at a dead stream.
  removeLiveOutput(live, prefix);
}

void runWhileRequested(const tasks::Context& ctx, const DemandClock& clock,
                       const std::function<void(const tasks::Context&)>& run, const DirectLiveTiming& timing) {
  while (!ctx.done()) {
    if (!requested(clock, timing)) {
      if (!waitPreview(ctx, timing.requestPoll)) return;
      continue;
    }
    auto [req, cancel] = ctx.withCancel();
    std::stop_source ended;
    // Copies of a stop_source share one state, so the worker's request_stop reaches the token
    // watched below. `run` may be taken by reference because the thread is joined before this
    // function returns.
    std::thread worker([&run, req = req, ended]() mutable {
      run(req);
      ended.request_stop();
    });
    // Wakes at once when the run ends, else looks at the clock every check interval.
    auto watch = ctx.withStopToken(ended.get_token());
    // Ends when the run finishes, the outer context stops or the request goes stale. With the
    // default times an unrenewed request keeps its run for roughly 15 to 16 s.
    while (watch.sleepFor(timing.requestCheck) && requested(clock, timing)) {
    }
    // Needed when only the clock ran out; without it the join would wait for a run that may never
    // end by itself.
    cancel.request_stop();
    worker.join();
    // Keeps a command that fails at once from being restarted in a tight loop.
    if (!waitPreview(ctx, timing.restartDelay)) return;
  }
}

Result<StopFunction> startDirectLive(const tasks::Context& ctx, const Environment& env, const std::string& live,
                                     const std::optional<url::URL>& alternate, const PreviewSource& source,
                                     const LiveProfile& alternateProfile, const DirectLiveTiming& timing) {
  auto state = std::make_shared<DirectLive>();
  auto liveCtx = ctx.withStopToken(state->stop.get_token());
  state->socketPath = livePath(live, PreviewSocketFile);
  // Bound before any thread exists, so a failure can return without workers to wind up.
  auto socket = listenPreviewSocket(state->socketPath);
  if (!socket) {
    state->stop.request_stop();
    return socket.error();
  }
  state->socket = std::move(*socket);
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  // Both roles begin with the given source; the alternate then takes the role that source does not
  // have, judged by its image file.
  PreviewSource mainSource = source, gridSource = source;
  if (alternate) {
    PreviewSource alt{alternate->string(), alternateProfile};
    if (source.profile.file == MainPreviewFile)
      gridSource = alt;
    else
      mainSource = alt;
  }
  removeLiveOutput(live, GridOutput);
  removeLiveOutput(live, MainOutput);
  // Also true when the alternate has the same URL, so one camera stream is not opened twice.
  const bool single = mainSource.url == gridSource.url;
  writeOrRemove(live, SingleStreamMarker, single);
  writeOrRemove(live, PreviewWidescreenMarker, source.profile.widescreen);

  DirectLive& s = *state;
  s.tasks.emplace_back([&s, liveCtx, timing] {
    readPreviewRequests(liveCtx, s.socket.get(), s.wake.get(), s.clocks, timing.socketReadDeadline);
  });
  // Runs regardless of the demand clocks; the pause spaces out restarts while a camera is
  // unreachable.
  s.tasks.emplace_back([liveCtx, env, live, gridSource, timing] {
    while (!liveCtx.done()) {
      runHLS(liveCtx, env, live, GridOutput, gridSource);
      if (!waitPreview(liveCtx, timing.gridRestart)) return;
    }
  });
  if (!single) {
    s.tasks.emplace_back([&s, liveCtx, env, live, mainSource, timing] {
      runWhileRequested(
          liveCtx, s.clocks.mainVideo,
          [&](const tasks::Context& req) { runHLS(req, env, live, MainOutput, mainSource); }, timing);
    });
  }
  // With a single stream no main playlist is written, so the main image is made from the grid's.
  const std::string mainPrefix(single ? GridOutput : MainOutput);
  s.tasks.emplace_back([&s, liveCtx, env, live, gridSource, timing] {
    runWhileRequested(
        liveCtx, s.clocks.gridImage,
        [&](const tasks::Context& req) {
          runImage(req, env, live, std::string(GridOutput), SubPreviewFile, gridSource.profile, timing);
        },
        timing);
  });
  s.tasks.emplace_back([&s, liveCtx, env, live, mainSource, mainPrefix, timing] {
    runWhileRequested(
        liveCtx, s.clocks.mainImage,
        [&](const tasks::Context& req) {
          runImage(req, env, live, mainPrefix, MainPreviewFile, mainSource.profile, timing);
        },
        timing);
  });
  // The returned function owns the state: dropping its last copy stops everything just as calling
  // it does.
  return StopFunction([state] { state->stopAll(); });
}

}  // namespace vorn::recorder
