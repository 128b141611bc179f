#pragma once
// Guard's sampling: twice a second every camera with a Guard area in its schedule window is
// looked at, its grid preview reduced to a luma image and each area's change measured, in
// "object" mode against a still reference learned at the start of the window, in "motion"
// mode frame to frame. A change that lasts its confirmation time outside the cooldown, and
// that the AI stage (when installed) confirms, becomes an incident; the frames around it
// become the incident's clip.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "backend/guard/guard_ai.hpp"
#include "backend/guard/guard_events.hpp"
#include "backend/guard/guard_store.hpp"
#include "errors/error.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

// Frames kept per camera for the clip of the next alert.
inline constexpr std::size_t GuardRingFrames = 10;
// Clips still gathering frames after their alert.
inline constexpr std::size_t MaxPendingGuardClips = 8;
// How long after its alert a clip goes on gathering frames.
inline constexpr std::chrono::seconds GuardClipAfter{6};
// Passes in a row within 5 % of the candidate that make it the still reference.
inline constexpr int GuardStillPasses = 6;
// The time limit of the detector and of the enrichment, each.
inline constexpr std::chrono::seconds GuardAILimit{2};
inline constexpr std::chrono::milliseconds GuardSampleInterval{500};

using GuardAddEvent = std::function<Result<guardEvent>(guardMonitor&, std::chrono::system_clock::time_point,
                                                       std::string_view jpeg, const guardRule&)>;
using GuardOfferClip = std::function<bool(guardClip)>;

struct guardSamplerOptions {
  GuardAddEvent addEvent;    // empty: addEvent
  GuardOfferClip offerClip;  // empty: the monitor's clip worker
  guardAI* ai = nullptr;     // empty: noGuardAI()
};

// One rule's working state is its runtime entry; the rings and the pending clips are this
// sampler's. All of it is read and changed under the monitor's `mu`.
class guardSampler {
 public:
  guardSampler(std::shared_ptr<guardMonitor> monitor, guardSamplerOptions options = {});

  // One pass at `now`. `ctx` bounds the preview requests and the AI stage.
  void sample(std::chrono::system_clock::time_point now, const tasks::Context& ctx = tasks::Context::background());

  // For tests: the frames kept for a camera, and the clips still gathering.
  std::size_t ringSize(const std::string& camera) const;
  const std::map<std::string, guardClip>& pending() const { return pending_; }

 private:
  using Ring = std::deque<std::shared_ptr<const std::string>>;
  struct Visit;

  void pausedCamera(const std::string& camera, bool notInstalled);
  void sampleRule(const guardRule& rule, const Visit& visit);
  bool arm(const guardRule& rule, guardRuntime& rt, const std::string& cycle, const std::string& frame);
  void alert(const guardRule& rule, guardRuntime& rt, const Visit& visit);
  void handOffClips(std::chrono::system_clock::time_point now);

  std::shared_ptr<guardMonitor> m_;
  guardSamplerOptions o_;
  std::map<std::string, Ring> rings_;
  std::map<std::string, guardClip> pending_;  // by incident id
};

// The sampling task: a 500 ms ticker, each pass run to its end before the next tick is taken
// (ticks that fall due meanwhile are dropped). start() once; stop() (or destruction) fires the
// thread's stop token, which also ends a waiting preview request or AI stage, and joins.
class guardSamplingLoop {
 public:
  explicit guardSamplingLoop(guardSampler sampler, std::chrono::milliseconds interval = GuardSampleInterval);
  guardSamplingLoop(const guardSamplingLoop&) = delete;
  guardSamplingLoop& operator=(const guardSamplingLoop&) = delete;
  ~guardSamplingLoop();

  // `now` gives each tick's wall-clock time (the monitor's seam by default).
  void start(std::function<std::chrono::system_clock::time_point()> now);
  void stop();

 private:
  guardSampler sampler_;
  std::chrono::milliseconds interval_;
  bool stopped_ = false;
  std::jthread thread_;
};

// Guard's sampling of `monitor`, running, asking `ai` (which must outlive it; null:
// noGuardAI()); nothing when Guard is unavailable (no monitor). Stopped when the result is
// destroyed.
std::unique_ptr<guardSamplingLoop> StartGuardSampling(std::shared_ptr<guardMonitor> monitor, guardAI* ai = nullptr);

}  // namespace vorn::backend
