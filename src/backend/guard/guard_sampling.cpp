/*
 * Turns camera frames into Guard incidents, one pass at a time. A pass lists the cameras that
 * matter now, reads a frame from each without the monitor's lock, then takes the lock to move
 * every rule of that camera one step on: learn a still reference, measure the change, confirm it,
 * record an alert. Progress between passes lives in the rule's runtime entry, so a rule's state
 * carries from pass to pass. Frames also go into a ring per camera, which seeds an alert's clip;
 * later passes extend the clip until it is handed off. The loop at the end runs the passes on its
 * own thread.
 */
#include "backend/guard/guard_sampling.hpp"

#include <optional>
#include <set>
#include <vector>

#include "backend/cameras/camera_inventory.hpp"
#include "backend/guard/guard_frames.hpp"
#include "log/log.hpp"
#include "recorder/live_directory.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

using std::chrono::system_clock;
using LocalTime = std::chrono::local_time<std::chrono::seconds>;

constexpr std::string_view Disabled = "Disabled";
constexpr std::string_view ScheduledOff = "Scheduled off";
constexpr std::string_view NotInstalledPaused = "Not installed · Guard paused";
constexpr std::string_view VideoLostPaused = "Video unavailable · Guard paused";
constexpr std::string_view WaitingForCamera = "Waiting for camera";
constexpr std::string_view Arming = "Arming · keep the protected area still";
constexpr std::string_view ReferenceNotSaved = "Could not save reference";
constexpr std::string_view Armed = "Armed";
constexpr std::string_view Confirming = "Confirming movement";
constexpr std::string_view AIFiltered = "Armed (AI filtered)";
constexpr std::string_view AlertRecorded = "Alert recorded";
constexpr std::string_view AlertNotSaved = "Alert could not be saved";

// Within this much of the candidate a frame counts as still.
constexpr int StillPercent = 5;

// The offset is asked for `t` itself, so an incident from before a clock change is not converted
// with today's offset.
LocalTime localTime(system_clock::time_point t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t);
  return LocalTime(s.time_since_epoch() + timefmt::LocalOffset(t));
}

// The epoch means "none" in a rule's `since` and `last`.
bool isZero(system_clock::time_point t) { return t == system_clock::time_point{}; }

}  // namespace

// One camera of a pass: its frame (or why there is none) and its masks.
struct guardSampler::Visit {
  std::string camera;
  system_clock::time_point now;
  LocalTime local;
  std::optional<guardFrame> frame;
  std::vector<guardMask> masks;
  // Borrowed from the caller of sample(), so a Visit must not outlive that call.
  const tasks::Context& ctx;
};

guardSampler::guardSampler(std::shared_ptr<guardMonitor> monitor, guardSamplerOptions options)
    : m_(std::move(monitor)), o_(std::move(options)) {
  if (!o_.addEvent) o_.addEvent = addEvent;
  // The raw pointer stays good because m_ shares ownership of the monitor, also after the sampler
  // is moved into its loop.
  if (!o_.offerClip) o_.offerClip = [m = m_.get()](guardClip clip) { return m->clips.offer(std::move(clip)); };
  if (!o_.ai) o_.ai = &noGuardAI();
}

std::size_t guardSampler::ringSize(const std::string& camera) const {
  auto it = rings_.find(camera);
  return it == rings_.end() ? 0 : it->second.size();
}

// The lock is dropped between cameras, so rules may change during a pass. Each camera therefore
// looks its rules up again, and sampleRule() checks the schedule again.
void guardSampler::sample(system_clock::time_point now, const tasks::Context& ctx) {
  const LocalTime local = localTime(now);
  std::set<std::string> cameras;
  {
    std::lock_guard lock(m_->mu);
    for (const guardRule& rule : m_->state.rules)
      if (!rule.cycle(local).empty()) cameras.insert(rule.camera);
    // A camera whose window has closed is still visited while it has a clip gathering; otherwise
    // that clip would get no more frames and never reach handOffClips().
    for (const auto& [id, clip] : pending_) cameras.insert(clip.camera);
  }

  for (const std::string& camera : cameras) {
    const bool notInstalled = cameraRuntimeFlag(m_->sys, camera, recorder::NotInstalledMarker);
    if (notInstalled || cameraRuntimeFlag(m_->sys, camera, recorder::VideoLossMarker)) {
      std::lock_guard lock(m_->mu);
      pausedCamera(camera, notInstalled);
      // Clips that are due must leave even though this camera delivers no frame.
      handOffClips(now);
      continue;
    }
    // Read without the lock: the routes need not wait for the disk or the decoder.
    auto read = readGuardFrame(m_->sys, ctx, camera);
    Visit visit{camera, now, local, std::nullopt, {}, ctx};
    // A failed read leaves the frame empty, and sampleRule() then reports that it waits for the
    // camera.
    if (read) visit.frame = std::move(*read);

    std::lock_guard lock(m_->mu);
    if (visit.frame) {
      Ring& ring = rings_[camera];
      // This comes before sampleRule(), so the ring copied by an alert already ends with the frame
      // that raised it.
      ring.push_back(visit.frame->jpeg);
      while (ring.size() > GuardRingFrames) ring.pop_front();
      // With passes 500 ms apart, a clip starts with at most 10 frames from the ring and gains 12
      // more, the last one at 6.0 s, just before it is handed off.
      for (auto& [id, clip] : pending_)
        if (clip.camera == camera && clip.at < now) clip.frames.push_back(visit.frame->jpeg);
    }
    for (const guardMask& mask : m_->state.masks)
      if (mask.camera == camera) visit.masks.push_back(mask);
    // A copy: recording an incident saves the store, which must not move the rule under us.
    std::vector<guardRule> rules;
    for (const guardRule& rule : m_->state.rules)
      if (rule.camera == camera) rules.push_back(rule);
    for (const guardRule& rule : rules) sampleRule(rule, visit);
    handOffClips(now);
  }

  std::lock_guard lock(m_->mu);
  for (const guardRule& rule : m_->state.rules) {
    if (!rule.cycle(local).empty()) continue;
    guardRuntime& rt = m_->runtime[rule.id];
    // An empty cycle covers both a rule switched off and one outside its hours; `enabled` tells
    // them apart.
    rt.status = rule.enabled ? ScheduledOff : Disabled;
    rt.since = {};
  }
  // Drops the rings of cameras not visited, so a later window does not begin its clips with old
  // frames. A paused camera was visited and keeps its ring.
  for (auto it = rings_.begin(); it != rings_.end();) it = cameras.count(it->first) ? std::next(it) : rings_.erase(it);
}

// The caller holds `mu`. Learning and frame-to-frame comparison start afresh after the gap, while
// the cycle, the last alert and the stored reference stay. Rules outside their window are touched
// too; the end of the pass sets their status again.
void guardSampler::pausedCamera(const std::string& camera, bool notInstalled) {
  for (const guardRule& rule : m_->state.rules) {
    if (rule.camera != camera) continue;
    guardRuntime& rt = m_->runtime[rule.id];
    rt.status = notInstalled ? NotInstalledPaused : VideoLostPaused;
    rt.changePercent = 0;
    rt.candidate.clear();
    rt.stable = 0;
    rt.previous.clear();
    rt.since = {};
  }
}

void guardSampler::sampleRule(const guardRule& rule, const Visit& v) {
  guardRuntime& rt = m_->runtime[rule.id];
  // Needed although the camera was selected: it may be here for another rule or for a pending
  // clip.
  const std::string cycle = rule.cycle(v.local);
  if (cycle.empty()) {
    rt.status = ScheduledOff;
    rt.since = {};
    return;
  }
  if (!v.frame) {
    rt.status = WaitingForCamera;
    rt.since = {};
    return;
  }
  rt.sampledAt = v.now;
  if (cycle != rt.cycle) {
    // A new window, or the first pass after a start or an edit. An incident earlier in this
    // window still counts: after a restart an object rule stays quiet until things settle.
    rt.cycle = cycle;
    rt.candidate.clear();
    rt.stable = 0;
    rt.previous.clear();
    rt.since = {};
    rt.triggered = false;
    const auto& events = m_->state.events;
    // Newest first, so the cooldown counts from the latest incident of this window. When there is
    // none, `last` keeps its value and a cooldown from the window before runs on.
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->rule == rule.id && rule.cycle(localTime(it->at)) == cycle) {
        rt.last = it->at;
        rt.triggered = rule.mode == "object";
        break;
      }
  }
  const std::string& frame = v.frame->luma;
  if (!arm(rule, rt, cycle, frame)) return;

  // at() finds its entry because arm() returned true.
  const std::string* base = &m_->state.references.at(rule.id).pixels;
  // Right after a restart or a pause there is no previous frame, so a motion rule compares with
  // the reference once.
  if (rule.mode == "motion" && rt.previous.size() == frame.size()) base = &rt.previous;
  rt.changePercent = guardDifferenceMasked(*base, frame, rule.zone, v.masks);
  // Only after the difference is taken, since `base` may point at this very string.
  rt.previous = frame;
  rt.status = Armed;
  if (rt.changePercent < rule.threshold) {
    rt.since = {};
    // Between half and the full threshold the flag stays. With a threshold of 25 the integer half
    // is 12, so a change of 11 clears it and 12 does not.
    if (rt.changePercent < rule.threshold / 2) rt.triggered = false;
    return;
  }
  // Set on the first pass of a run only. With 2 confirmation seconds, a run starting at 10.0 s may
  // alert from 12.0 s; one pass below the threshold starts the count again.
  if (isZero(rt.since)) rt.since = v.now;
  rt.status = Confirming;
  if (v.now - rt.since < std::chrono::seconds(rule.confirmSeconds)) return;
  // The cooldown spaces every rule's alerts; an object rule also waits for the disturbance
  // to settle below half its threshold.
  const bool held = (rule.mode == "object" && rt.triggered) ||
                    (!isZero(rt.last) && v.now - rt.last < std::chrono::seconds(rule.cooldownSeconds));
  // `since` keeps running here, so a motion rule whose disturbance lasts alerts again on the first
  // pass after the cooldown.
  if (held) {
    rt.status = AlertRecorded;
    return;
  }
  alert(rule, rt, v);
}

// True once a reference of this cycle and frame size is stored, which may date from before a
// restart. Otherwise the first frame becomes the candidate and six still passes must follow, about
// 3 s. Each is compared with the candidate, not with its neighbour, so slow drift also starts the
// count again.
bool guardSampler::arm(const guardRule& rule, guardRuntime& rt, const std::string& cycle, const std::string& frame) {
  auto stored = m_->state.references.find(rule.id);
  if (stored != m_->state.references.end() && stored->second.cycle == cycle &&
      stored->second.pixels.size() == frame.size())
    return true;
  rt.status = Arming;
  if (rt.candidate.empty() || guardDifference(rt.candidate, frame, rule.zone) > StillPercent) {
    rt.candidate = frame;
    rt.stable = 0;
  } else {
    ++rt.stable;
  }
  if (rt.stable < GuardStillPasses) return false;
  m_->state.references[rule.id] = guardReference{cycle, frame};
  if (Status saved = m_->persist(); !saved) {
    // The count stays, so the next still pass tries the save again.
    log::Printf("save Guard reference: {}", saved.error().text());
    // Left in place, the unsaved reference would satisfy the check at the top on the next pass and
    // not be saved from here again.
    m_->state.references.erase(rule.id);
    rt.status = ReferenceNotSaved;
    return false;
  }
  rt.previous = frame;
  return true;
}

void guardSampler::alert(const guardRule& rule, guardRuntime& rt, const Visit& v) {
  guardAI& ai = *o_.ai;
  const std::string& jpeg = *v.frame->jpeg;
  std::optional<aiDetection> match;
  if (ai.aiModelAvailable()) {
    // Only a detector that answered can hold an alert back; a failing one never does.
    if (auto detections = ai.runStage2AI(v.ctx.withTimeout(GuardAILimit), jpeg)) {
      match = ai.matchRuleDetections(*detections, rule);
      if (!match) {
        // `since`, `last` and `triggered` are unchanged, so the detector is asked again on the
        // next pass above the threshold.
        rt.status = AIFiltered;
        return;
      }
    }
  }
  auto event = o_.addEvent(*m_, v.now, jpeg, rule);
  if (!event) {
    log::Printf("save Guard event: {}", event.error().text());
    // No cooldown starts, so the next pass above the threshold tries again.
    rt.status = AlertNotSaved;
    return;
  }
  if (match) {
    const guardEnrichment extra = ai.enrichGuardDetection(v.ctx.withTimeout(GuardAILimit), jpeg, *match);
    // addEvent returned a copy; the AI data must go into the entry in the list, which is what
    // persist() writes.
    for (guardEvent& e : m_->state.events) {
      if (e.id != event->id) continue;
      e.label = match->label;
      e.confidence = match->confidence;
      e.plate = extra.plate;
      e.faceLabel = extra.faceLabel;
      (void)m_->persist();  // the incident stands without its AI data
      break;
    }
    ai.recordAIEvent(aiEventRecord{event->id, rule.id, rule.camera, match->label, match->confidence, match->x1,
                                   match->y1, match->x2, match->y2, extra.plate, extra.faceLabel, rule.retentionDays,
                                   timefmt::FormatRFC3339(v.now)});
  }
  rt.last = v.now;
  rt.triggered = true;
  rt.status = AlertRecorded;
  // Beyond the limit the incident stands without a clip.
  if (pending_.size() < MaxPendingGuardClips) {
    const Ring& ring = rings_[v.camera];
    pending_[event->id] = guardClip{event->id, v.camera, v.now, {ring.begin(), ring.end()}};
  }
}

void guardSampler::handOffClips(system_clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.at < GuardClipAfter) {
      ++it;
      continue;
    }
    // The entry goes whether or not the queue took the clip; a refused clip is not offered again.
    if (!o_.offerClip(std::move(it->second))) log::Line("Guard incident clip queue is full");
    it = pending_.erase(it);
  }
}

guardSamplingLoop::guardSamplingLoop(guardSampler sampler, std::chrono::milliseconds interval)
    : sampler_(std::move(sampler)), interval_(interval) {}

guardSamplingLoop::~guardSamplingLoop() { stop(); }

void guardSamplingLoop::start(std::function<system_clock::time_point()> now) {
  // A second start, or one after stop(), does nothing.
  if (thread_.joinable() || stopped_) return;
  thread_ = std::jthread([this, now = std::move(now)](std::stop_token stop) {
    const tasks::Context ctx = tasks::Context::fromToken(stop);
    auto next = tasks::Clock::now() + interval_;
    while (ctx.sleepUntil(next)) {
      sampler_.sample(now(), ctx);
      // Ticks that fell due during the pass are dropped, not made up.
      const auto after = tasks::Clock::now();
      next += interval_;
      // With a 500 ms interval, a pass due at 1000 that ends at 2200 leaves `next` at 1500; 700 /
      // 500 + 1 = 2 intervals move it to 2500.
      if (next <= after) next += ((after - next) / interval_ + 1) * interval_;
    }
  });
}

// May be called twice, as when the destructor follows an explicit stop, or without a start; there
// is then no thread to join.
void guardSamplingLoop::stop() {
  stopped_ = true;
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<guardSamplingLoop> StartGuardSampling(std::shared_ptr<guardMonitor> monitor, guardAI* ai) {
  if (!monitor) return nullptr;
  guardSamplerOptions options;
  options.ai = ai;
  auto loop = std::make_unique<guardSamplingLoop>(guardSampler(monitor, options));
  loop->start([monitor] { return monitor->sys.now(); });
  return loop;
}

}  // namespace vorn::backend
