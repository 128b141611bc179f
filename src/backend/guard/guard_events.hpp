#pragma once
// Guard incidents: the record kept in the state file with its photo, preview clip and
// original copy in the Guard directory, the upkeep that keeps the newest 200, and the clip
// worker that turns an alert's sampled frames into the preview clip and then copies about
// 12 s of the camera's original live video beside it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/guard/guard_rules.hpp"
#include "errors/error.hpp"
#include "json/object.hpp"
#include "json/value.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

class guardMonitor;

// At most this many incidents are kept; a newer one drops the oldest with its files.
inline constexpr std::size_t MaxGuardEvents = 200;
// Finished clips waiting for the worker.
inline constexpr std::size_t GuardClipQueue = 8;

struct guardEvent {
  std::string id;
  std::int64_t sequence = 0;
  std::string rule;
  std::string camera;
  std::string name;
  std::chrono::system_clock::time_point at{};
  std::string kind;
  std::string label;
  double confidence = 0;
  std::string plate;
  std::string faceLabel;
  bool clipReady = false;
  bool originalReady = false;
  bool cloudSent = false;
  // The push and the webhooks went out: they go once, whatever the intake answers.
  bool alertSent = false;

  json::Object toJson() const;
};

// One incident as stored; an error when it is not an incident record (a bad time included).
Result<guardEvent> readGuardEvent(const json::Value& value);

// The suffixes of an incident's files, after its id.
inline constexpr std::string_view GuardPhotoSuffix = ".jpg";
inline constexpr std::string_view GuardClipSuffix = ".mp4";
inline constexpr std::string_view GuardOriginalSuffix = "-original.mp4";

// An incident's file in the Guard directory `directory`.
std::string guardEventFile(std::string_view directory, std::string_view id, std::string_view suffix);

// An alert's frames gathered for the preview clip (memory only), JPEGs in time order.
struct guardClip {
  std::string id;
  std::string camera;
  std::chrono::system_clock::time_point at;
  std::vector<std::shared_ptr<const std::string>> frames;
};

// Records an incident of `rule` at `at` with `jpeg` as its photo and wakes the cloud sender;
// the caller holds `mu`. On an error nothing is left: no photo file, the list and sequence as
// they were.
Result<guardEvent> addEvent(guardMonitor& monitor, std::chrono::system_clock::time_point at, std::string_view jpeg,
                            const guardRule& rule);

// The one background task that makes preview clips and original copies, strictly one clip
// after another.
class guardClipWorker {
 public:
  guardClipWorker() = default;
  guardClipWorker(const guardClipWorker&) = delete;
  guardClipWorker& operator=(const guardClipWorker&) = delete;
  ~guardClipWorker();

  // Queues a finished clip without waiting; false when 8 are already queued or the worker
  // has stopped (the clip is dropped then).
  bool offer(guardClip clip);
  // Starts the task for `monitor`, which must outlive stop(); later calls do nothing.
  void start(guardMonitor& monitor);
  // Ends the task: its context is cancelled (a running ffmpeg is ended) and the thread
  // joined. Queued clips are dropped. Also done on destruction.
  void stop();

 private:
  void run(guardMonitor& monitor, tasks::Context ctx);

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<guardClip> queue_;
  bool started_ = false;
  bool stopped_ = false;
  std::stop_source stop_;
  std::thread thread_;
};

// The preview clip of one clip and then its original copy (the worker's step for each clip).
void processGuardClip(guardMonitor& monitor, const tasks::Context& ctx, const guardClip& clip);
// Copies about 12 s of the camera's original live video for the clip's incident (45 s at most).
void captureOriginal(guardMonitor& monitor, const tasks::Context& ctx, const guardClip& clip);

// The 480 x 270 thumbnail of an incident photo; the error "photo unavailable" otherwise.
Result<std::string> guardPhotoThumbnail(const std::string& file);

}  // namespace vorn::backend
