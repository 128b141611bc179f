/*
 * Ties the detector, the add-ons and the event store together behind the interfaces that Guard and
 * the recordings timeline use. Most methods pass the stage's own system and settings to the free
 * function of the same name; the event methods go through store(), which opens the database on
 * first use.
 */
#include "backend/ai/ai_stage.hpp"

#include "backend/users/addon_installer.hpp"

namespace vorn::backend {

aiAddons InstalledAddons(AddonInstaller& installer) {
  // Both functions hold the installer by reference, so it must outlive the stage that uses them.
  // They ask it at every call instead of keeping an answer.
  return {[&installer](std::string_view id) { return installer.readState(id).status == "installed"; },
          [&installer] { return installer.dir(); }};
}

// sys_ is declared before settings_, so it is copied before the argument is moved from. The
// pointer is then aimed at that copy, and the caller's object is no longer needed.
aiStage::aiStage(aiSettings settings) : sys_(*settings.sys), settings_(std::move(settings)) { settings_.sys = &sys_; }

aiEventStore* aiStage::store() {
  // Concurrent first callers wait for one opening. A failed one counts as done and is not retried:
  // store() then stays null for the life of the stage.
  std::call_once(opened_, [&] {
    auto opened = aiEventStore::Open(sys_, aiStorePath(sys_, settings_.stateDirectory));
    if (opened) store_ = std::move(*opened);
  });
  return store_.get();
}

// The backend:: prefix is needed, as the member hides the free function of the same name.
bool aiStage::aiModelAvailable() { return backend::aiModelAvailable(sys_, settings_.programs); }

std::optional<std::vector<aiDetection>> aiStage::runStage2AI(const tasks::Context& ctx, std::string_view jpeg) {
  return backend::runStage2AI(sys_, settings_.programs, ctx, jpeg);
}

std::optional<aiDetection> aiStage::matchRuleDetections(const std::vector<aiDetection>& detections,
                                                        const guardRule& rule) {
  return backend::matchRuleDetections(detections, rule);
}

guardEnrichment aiStage::enrichGuardDetection(const tasks::Context& ctx, std::string_view jpeg,
                                              const aiDetection& detection) {
  return backend::enrichGuardDetection(sys_, settings_.programs, settings_.addons, ctx, store(), jpeg, detection);
}

void aiStage::recordAIEvent(const aiEventRecord& record) {
  if (aiEventStore* s = store()) s->record(record);
}

std::vector<AIEventRow> aiStage::query(const std::string& camera, const std::string& label, const std::string& q,
                                       int limit) {
  std::vector<AIEventRow> out;
  aiEventStore* s = store();
  if (!s) return out;
  for (aiEventRecord& r : s->query(camera, label, q, limit))
    out.push_back({std::move(r.id), std::move(r.camera), std::move(r.label), std::move(r.plate), std::move(r.faceLabel),
                   r.confidence, std::move(r.createdAt)});
  return out;
}

DetectionSources WithAIEventStore(DetectionSources sources, std::shared_ptr<aiStage> stage) {
  // The check runs at each call, not here, and may open the store. The captured shared_ptr keeps
  // the stage alive as long as the sources.
  sources.aiEventStore = [stage]() -> AIEventSource* { return stage && stage->store() ? stage.get() : nullptr; };
  return sources;
}

}  // namespace vorn::backend
