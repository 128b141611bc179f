/*
 * Turns incident records to and from JSON, records new incidents with their photo, and runs the
 * background thread that prepares clips. A stored value is decoded into storedEvent, and becomes a
 * guardEvent once its time text has been parsed. addEvent writes the photo, changes the monitor's
 * list and sequence in memory and saves them, undoing all of it if the save fails. The clip worker
 * has its own mutex: offer fills a bounded queue and run empties it one clip at a time until stop.
 */
#include "backend/guard/guard_events.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "backend/guard/guard_store.hpp"
#include "crypto/random.hpp"
#include "json/fields.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

// The stored shape before the time text is read.
struct storedEvent {
  std::string id;
  std::int64_t sequence = 0;
  std::string rule, camera, name;
  // Optional, so that a missing time, which is read as the zero time, stays apart from a text that
  // does not parse, which makes readGuardEvent refuse the record.
  std::optional<std::string> at;
  std::string kind, label;
  double confidence = 0;
  std::string plate, faceLabel;
  bool clipReady = false, originalReady = false, cloudSent = false, alertSent = false;

  void fromJson(json::Fields& f) {
    f.get("id", id)
        .get("sequence", sequence)
        .get("rule", rule)
        .get("camera", camera)
        .get("name", name)
        .get("at", at)
        .get("kind", kind)
        .get("label", label)
        .get("confidence", confidence)
        .get("plate", plate)
        .get("faceLabel", faceLabel)
        .get("clipReady", clipReady)
        .get("originalReady", originalReady)
        .get("cloudSent", cloudSent)
        .get("alertSent", alertSent);
  }
};

// The offset is the local one in force at `t` itself, so incidents on both sides of a clock change
// can carry different offsets.
std::string formatEventTime(std::chrono::system_clock::time_point t) {
  if (timefmt::IsZero(t)) return timefmt::FormatRFC3339Nano(t);
  return timefmt::FormatRFC3339Nano(t, timefmt::LocalOffset(t));
}

void removeEventFiles(const std::string& directory, const std::string& id) {
  for (std::string_view suffix : {GuardPhotoSuffix, GuardClipSuffix, GuardOriginalSuffix}) {
    ::unlink(guardEventFile(directory, id, suffix).c_str());
  }
}

}  // namespace

json::Object guardEvent::toJson() const {
  return json::Object()
      .always("id", id)
      .always("sequence", sequence)
      .always("rule", rule)
      .always("camera", camera)
      .always("name", name)
      .always("at", formatEventTime(at))
      .always("kind", kind)
      .whenNotEmpty("label", label)
      .whenNotEmpty("confidence", confidence)
      .whenNotEmpty("plate", plate)
      .whenNotEmpty("faceLabel", faceLabel)
      .always("clipReady", clipReady)
      .always("originalReady", originalReady)
      .always("cloudSent", cloudSent)
      .whenTrue("alertSent", alertSent);
}

Result<guardEvent> readGuardEvent(const json::Value& value) {
  storedEvent s;
  if (Status st = json::Decode(value, s, json::Mode::Lenient); !st) return st.error();
  guardEvent e;
  // A record without a time has the zero time, as it would have been written.
  e.at = timefmt::ZeroTime;
  if (s.at) {
    auto t = timefmt::ParseRFC3339(*s.at);
    if (!t) return Error("guard event " + s.id + ": at", t.error());
    e.at = *t;
  }
  e.id = std::move(s.id);
  e.sequence = s.sequence;
  e.rule = std::move(s.rule);
  e.camera = std::move(s.camera);
  e.name = std::move(s.name);
  e.kind = std::move(s.kind);
  e.label = std::move(s.label);
  e.confidence = s.confidence;
  e.plate = std::move(s.plate);
  e.faceLabel = std::move(s.faceLabel);
  e.clipReady = s.clipReady;
  e.originalReady = s.originalReady;
  e.cloudSent = s.cloudSent;
  e.alertSent = s.alertSent;
  return e;
}

std::string guardEventFile(std::string_view directory, std::string_view id, std::string_view suffix) {
  return std::string(directory) + "/" + std::string(id) + std::string(suffix);
}

Result<guardEvent> addEvent(guardMonitor& monitor, std::chrono::system_clock::time_point at, std::string_view jpeg,
                            const guardRule& rule) {
  guardEvent e;
  e.id = crypto::RandomText();
  e.sequence = monitor.state.sequence + 1;
  e.rule = rule.id;
  e.camera = rule.camera;
  e.name = rule.name;
  e.at = at;
  e.kind = rule.mode;
  const std::string photo = guardEventFile(monitor.directory, e.id, GuardPhotoSuffix);
  // The photo goes to disk before the record that names it, so a failed write returns with the
  // list and sequence untouched.
  if (Status s = guardWrite(photo, jpeg); !s) return s.error();

  // A full copy, because the trimming below moves the oldest events out of the live list and a
  // failed save has to bring them back.
  std::vector<guardEvent> previous = monitor.state.events;
  const std::int64_t previousSequence = monitor.state.sequence;
  monitor.state.events.push_back(e);
  std::vector<guardEvent> dropped;
  if (monitor.state.events.size() > MaxGuardEvents) {
    // With 200 kept and one added this is 1; a list that already held 205 would lose 6.
    const auto excess = static_cast<std::ptrdiff_t>(monitor.state.events.size() - MaxGuardEvents);
    dropped.assign(std::make_move_iterator(monitor.state.events.begin()),
                   std::make_move_iterator(monitor.state.events.begin() + excess));
    monitor.state.events.erase(monitor.state.events.begin(), monitor.state.events.begin() + excess);
  }
  monitor.state.sequence = e.sequence;
  if (Status s = monitor.persist(); !s) {
    monitor.state.events = std::move(previous);
    monitor.state.sequence = previousSequence;
    ::unlink(photo.c_str());
    return s.error();
  }
  // Files go only after the shorter list is saved; otherwise a failed save would restore incidents
  // whose photos are gone.
  for (const guardEvent& old : dropped) removeEventFiles(monitor.directory, old.id);
  monitor.cloudWake.raise();
  return e;
}

guardClipWorker::~guardClipWorker() { stop(); }

bool guardClipWorker::offer(guardClip clip) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= GuardClipQueue) return false;
    queue_.push_back(std::move(clip));
  }
  wake_.notify_one();
  return true;
}

void guardClipWorker::start(guardMonitor& monitor) {
  std::lock_guard lock(mu_);
  // A stopped worker cannot be started again, as its stop source stays in the requested state.
  if (started_ || stopped_) return;
  started_ = true;
  thread_ = std::thread([this, &monitor, ctx = tasks::Context::fromToken(stop_.get_token())] { run(monitor, ctx); });
}

void guardClipWorker::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Cleared before the stop is requested: the wait in run returns its predicate's value, so a
    // clip left here would still be processed after the stop.
    queue_.clear();
  }
  stop_.request_stop();
  wake_.notify_all();
  // Joined without holding mu_, which run must take again to leave its wait. The id test keeps the
  // worker thread from joining itself, and a second stop finds the thread no longer joinable.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void guardClipWorker::run(guardMonitor& monitor, tasks::Context ctx) {
  const std::stop_token token = stop_.get_token();
  for (;;) {
    guardClip clip;
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, token, [&] { return !queue_.empty(); })) return;
      clip = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with mu_ released, so offer does not wait for a clip in progress.
    processGuardClip(monitor, ctx, clip);
  }
}

}  // namespace vorn::backend
