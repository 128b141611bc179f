/*
 * Runs a capture that writes only the preview image, and lets a storage pause end it. During the
 * pause the calling thread runs the preview while a second thread re-checks the volume; they share
 * a cancellable child context and the `ready` flag, which tells a cancelled preview from a failed
 * one.
 */
#include "recorder/preview.hpp"

#include <atomic>
#include <thread>

#include "log/log.hpp"
#include "recorder/capture_command.hpp"
#include "recorder/live_markers.hpp"
#include "recorder/storage_guard.hpp"

namespace vorn::recorder {

Status liveOnly(const tasks::Context& ctx, const Environment& env, const std::string& source, const std::string& live,
                const LiveProfile& profile) {
  auto command = cameraCommand(env, source, {}, live, profile);
  command.stdoutTo(process::Output::Discard);
  auto outcome = command.run(ctx);
  // Both branches return an error, even for a normal exit or a cancelled context, so callers must
  // look at their context to recognise a requested stop.
  if (!outcome) return Error("camera preview stopped (" + outcome.error().text() + ")");
  return Error("camera preview stopped (" + describeOutcome(*outcome) + ")");
}

Status previewWhilePaused(const tasks::Context& ctx, const Environment& env, const std::string& source,
                          const std::string& live, bool direct, const LiveProfile& profile) {
  if (direct) {
    while (ctx.sleepFor(std::chrono::hours(1))) {
    }
    return {};
  }
  return liveOnly(ctx, env, source, live, profile);
}

Status previewUntilStorageReturns(const tasks::Context& ctx, const Environment& env, const std::string& camera,
                                  const std::string& source, const std::string& live, bool direct,
                                  const LiveProfile& profile) {
  auto [pause, stopPause] = ctx.withCancel();
  if (auto w = writeMarker(live, StorageBlockedMarker); !w)
    log::Printf("Report recording storage interruption: {}", w.error().text());

  std::atomic<bool> ready{false};
  // The context and stop source are copied into the lambda; everything else is a reference to this
  // call's locals and arguments, so the thread must be joined before returning.
  std::jthread checker([&, pause = pause, stopPause = stopPause]() mutable {
    while (pause.sleepFor(env.timing.storageRecheck)) {
      if (recordingVolumeReady(env.sys, camera)) {
        ready = true;
        stopPause.request_stop();
        return;
      }
      (void)writeMarker(live, StorageBlockedMarker);
    }
  });
  Status preview = previewWhilePaused(pause, env, source, live, direct, profile);
  // The preview may have ended by itself; without this request the join could wait until the
  // volume recovers.
  stopPause.request_stop();
  checker.join();
  // A recovered volume wins over the error that the cancelled capture returns.
  if (ready) return {};
  return preview;
}

}  // namespace vorn::recorder
