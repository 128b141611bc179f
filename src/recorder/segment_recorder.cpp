/*
 * Runs one ffmpeg capture for a camera and publishes each segment as ffmpeg lists it on standard
 * output. The calling thread reads that list, names and publishes clips and does the housekeeping,
 * while a monitor thread watches the volume and flushes the segment in progress. They share the
 * atomic segment number, written by the reader, and a locked failure, written by the monitor.
 * Either side ends the capture through the same stop source. The outer function calls the capture
 * once and turns to preview when storage was the reason it ended.
 */
#include "recorder/segment_recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "recorder/capture_command.hpp"
#include "recorder/clip_publication.hpp"
#include "recorder/clip_settings.hpp"
#include "recorder/live_markers.hpp"
#include "recorder/preview.hpp"
#include "recorder/recordings_layout.hpp"
#include "recorder/retention.hpp"
#include "recorder/segment_flush.hpp"
#include "recorder/storage_guard.hpp"

namespace vorn::recorder {
namespace {

// "600" for ten minutes; shortened test minutes may need a fraction.
std::string clipSeconds(int minutes, std::chrono::milliseconds minute) {
  // Ten minutes of 60000 ms give "600"; one test minute of 1500 ms gives "1.500".
  auto ms = minute.count() * minutes;
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return fmt::format("{:.3f}", double(ms) / 1000.0);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::optional<uint64_t> parseSequence(std::string_view digits) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the sum below
  // cannot overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

// The storage monitor's side of a capture: its failure, handed to the reading loop.
struct MonitorFailure {
  std::mutex mu;
  std::optional<Error> error;
};

// Wakes at each interval until the capture is stopped. The recording marker is renewed only when
// the current segment has grown, so a stalled stream lets it age even though ffmpeg still runs.
void runMonitor(const tasks::Context& capture, std::stop_source stopCapture, const Environment& env,
                const mounted::Root& root, int directory, const std::string& live, const std::string& prefix,
                const std::atomic<uint64_t>& segment, MonitorFailure& failure) {
  uint64_t lastSegment = UINT64_MAX;
  off_t lastSize = 0;
  SegmentFlusher flusher;
  while (capture.sleepFor(env.timing.monitorInterval)) {
    if (auto s = checkRecordingVolume(env.sys, directory); !s) {
      std::lock_guard lock(failure.mu);
      // The failure is stored before the stop is requested, so whoever sees the capture end can
      // find the cause.
      failure.error = s.error();
      stopCapture.request_stop();
      return;
    }
    uint64_t n = segment.load();
    // A new segment is measured from zero; compared with its predecessor's final size it would
    // look stalled until it outgrew it.
    if (n != lastSegment) lastSize = 0;
    const std::string name = partialName(prefix, n);
    auto st = root.lstat(name);
    if (st && S_ISREG(st->st_mode) && st->st_size > lastSize) {
      (void)writeMarker(live, RecordingMarker);
      flusher.flush(root, name);
    }
    if (st && S_ISREG(st->st_mode)) lastSize = st->st_size;
    lastSegment = n;
  }
}

// A volume that fails writes with EROFS or EIO (ext4 after an error) reads as read-only.
Error storageFailure(Error cause) {
  const int e = cause.errnum();
  if (e != EROFS && e != EIO) return cause;
  log::Printf("Recording volume failed: {}", cause.text());
  return Error("recording volume is read-only");
}

}  // namespace

Status record(const tasks::Context& ctx, const Environment& env, const std::string& camera, const std::string& source,
              const std::string& live, std::chrono::nanoseconds retention, const LiveProfile& profile, bool direct) {
  // The destructor takes the recording marker away on every return from here on, early errors
  // included.
  struct RemoveHeartbeat {
    const std::string& live;
    ~RemoveHeartbeat() { removeMarker(live, RecordingMarker); }
  } removeHeartbeat{live};
  const auto& sys = env.sys;

  auto root = openCameraStorage(sys, camera);
  if (!root) return recordingStorageError(root.error());
  auto dir = root->open(".", O_RDONLY | O_DIRECTORY);
  if (!dir) return recordingStorageError(dir.error());

  // Segments an earlier run left unlisted (killed, power lost) are published when they play.
  if (auto r = recoverPartials(*root, dir->get(), camera, "capture-"); !r)
    log::Printf("Recover left recordings of {}: {}", camera, r.error().text());
  pruneIncompleteClips(*root, camera, live, "", sys.now());
  expireClips(*root, camera, retention, sys.now());
  if (auto s = checkRecordingVolume(sys, dir->get()); !s) return recordingStorageError(s.error());
  // The blocked marker goes only after the volume has passed its check, and again after each
  // published clip.
  removeMarker(live, StorageBlockedMarker);

  // Stops requested below go to the capture and not to ctx, whose done() is still read at the end
  // to tell an outside stop from one made here.
  auto [capture, stopCapture] = ctx.withCancel();
  const std::string id = newCaptureID();
  const std::string prefix = "capture-" + id;

  auto settings = ReadClipSettings(sys);
  if (settings.error) return *settings.error;
  const int minutes = settings.minutes;

  // The directory that was opened and tested is handed to ffmpeg as its descriptor 3, and
  // the segments are named through it, so they land in exactly that directory.
  auto output = segmentOutputArgs(clipSeconds(minutes, env.timing.clipMinute), "/proc/self/fd/3/" + segmentPattern(prefix));
  process::Command command = direct ? [&] {
    auto args = cameraInputArgs(source);
    args.insert(args.end(), output.begin(), output.end());
    return ffmpegCommand(env, std::move(args));
  }()
                                    : cameraCommand(env, source, output, live, profile);
  command.extraFile(dir->get()).interruptFirst(env.timing.recordingGrace);
  auto running = command.start(capture);
  if (!running) return running.error();

  // ffmpeg's segment muxer numbers from 0 by default, so the monitor looks for the right file
  // before the first list line arrives.
  std::atomic<uint64_t> segment{0};
  MonitorFailure monitorFailure;
  // The thread uses root, dir, segment and monitorFailure by reference. It is declared after them,
  // so on an early return it is joined before they are destroyed; that return must request the
  // stop first, or the join would wait on a running monitor.
  std::jthread monitor([&, capture = capture, stopCapture = stopCapture] {
    runMonitor(capture, stopCapture, env, *root, dir->get(), live, prefix, segment, monitorFailure);
  });
  auto nextHousekeeping = sys.now() + env.timing.housekeepingInterval;

  std::optional<Error> readError;
  bool lengthChanged = false;
  const std::string entryPrefix = prefix + "-";
  while (true) {
    auto line = running->readLine();
    if (!line) {
      stopCapture.request_stop();
      readError = line.error();
      break;
    }
    // An absent line is the end of the output. After a requested stop the loop still reads up to
    // here, so segments listed late are published too.
    if (!*line) break;
    if ((*line)->empty()) continue;
    auto fields = parseSegmentRecord(**line);
    if (!fields) {
      stopCapture.request_stop();
      readError = fields.error();
      break;
    }
    const std::string& name = (*fields)[0];
    // The name is used to publish and unlink files, so it must belong to this capture and contain
    // no slash.
    if (name.find('/') != std::string::npos || !startsWith(name, entryPrefix) || !endsWith(name, ".partial")) continue;

    std::string_view digits = std::string_view(name).substr(entryPrefix.size());
    digits.remove_suffix(std::string_view(".partial").size());
    // "000007" gives 7 and moves the monitor on to segment 8. A number that cannot be parsed
    // leaves the monitor where it is, but the segment is still published.
    auto sequence = parseSequence(digits);

    // What a length change cuts off right after a clip is a sliver of no use on its own.
    if (lengthChanged) {
      auto length = segmentLength((*fields)[1], (*fields)[2]);
      // A length that cannot be read counts as too short. Before a length change short segments
      // take the normal path.
      if (!length || *length < 1.0) {
        log::Printf("Dropped the {:.1f} s segment of {} cut off by the clip length change", length.value_or(0), camera);
        (void)root->unlink(name);
        if (sequence) segment = *sequence + 1;
        continue;
      }
    }

    WallTime start = segmentStart(sys.now(), (*fields)[1], (*fields)[2]);
    std::string clip = clipName(start, id, name, prefix);
    auto published = publishClip(*root, dir->get(), name, clip);
    if (sequence) segment = *sequence + 1;
    // An unplayable segment costs just itself and the capture goes on; any other publication error
    // ends the capture as a storage failure.
    if (!published && published.error().is(UnplayableSegment)) {
      log::Printf("Left out segment {} of {}: {}", name, camera, published.error().text());
      if (auto rm = root->unlink(name); !rm) log::Printf("Remove unplayable segment of {}: {}", camera, rm.error().text());
      continue;
    }
    if (!published) {
      stopCapture.request_stop();
      running->wait();
      return recordingStorageError(storageFailure(published.error()));
    }

    removeMarker(live, StorageBlockedMarker);
    log::Printf("Saved completed clip for {}", camera);
    if (auto w = writeMarker(live, RecordingMarker); !w)
      log::Printf("Report recording status for {}: {}", camera, w.error().text());

    // A new length starts a new capture. The segments ffmpeg has still to list (the one
    // it was writing when interrupted) are published first: stopping here would leave
    // them behind as partial files, lost to the day-old cleanup.
    if (!lengthChanged) {
      // The setting is read again after each published clip until a change is seen. If it cannot
      // be read, the current length stays in force.
      auto now = ReadClipSettings(sys);
      if (!now.error && now.minutes != minutes) {
        log::Printf("Recording clip duration changed from {} to {} minutes for {}; restarting recorder", minutes,
                    now.minutes, camera);
        lengthChanged = true;
        stopCapture.request_stop();
      }
    }

    // Housekeeping runs only after a published clip, so it may come later than its interval. The
    // prefix of the running capture is passed along, unlike at the start, when there was no
    // capture yet.
    if (sys.now() > nextHousekeeping) {
      auto now = sys.now();
      pruneIncompleteClips(*root, camera, live, entryPrefix, now);
      expireClips(*root, camera, retention, now);
      nextHousekeeping = now + env.timing.housekeepingInterval;
    }
  }

  // The order matters: ffmpeg has exited and the monitor is joined before the leftovers are
  // recovered, so nothing is still writing or flushing those files.
  process::Outcome outcome = running->wait();
  stopCapture.request_stop();
  monitor.join();
  // What this capture left unlisted: an empty file from a stop before the first frame, or a
  // segment that ffmpeg, killed after its grace, never closed.
  if (auto r = recoverPartials(*root, dir->get(), camera, entryPrefix); !r)
    log::Printf("Recover left recordings of {}: {}", camera, r.error().text());

  // The causes are tried in order. A length change is a success, so the caller can start again. A
  // failure seen by the monitor comes before the read and exit errors, since its stop can itself
  // bring those about: ffmpeg interrupted over a failed volume is reported as storage, not as a
  // stopped stream.
  if (lengthChanged && !readError) return {};
  {
    std::lock_guard lock(monitorFailure.mu);
    if (monitorFailure.error) return recordingStorageError(*monitorFailure.error);
  }
  // The volume is tested once more because it may have failed since the monitor's last tick; after
  // an outside stop this is skipped.
  if (!ctx.done()) {
    if (auto s = checkRecordingVolume(sys, dir->get()); !s) return recordingStorageError(s.error());
  }
  if (readError) return Wrap("read completed clip", *readError);
  if (auto w = outcome.status(); !w) return Wrap("camera stream stopped", w.error());
  // Even a clean exit of ffmpeg is an error here, as a live stream is not expected to end.
  return Error("camera stream ended");
}

Status recordWithStorageGuard(const tasks::Context& ctx, const Environment& env, const std::string& camera,
                              const std::string& source, const std::string& live, std::chrono::nanoseconds retention,
                              const LiveProfile& profile, bool direct) {
  Status result = record(ctx, env, camera, source, live, retention, profile, direct);
  // Success, an outside stop and errors other than storage go back to the caller unchanged.
  if (result.ok() || ctx.done() || !result.error().is(RecordingStorage)) return result;
  log::Printf("Recording paused for {}: {}", camera, result.error().text());
  return previewUntilStorageReturns(ctx, env, camera, source, live, direct, profile);
}

}  // namespace vorn::recorder
