#pragma once
// The AI stage of this appliance: the detector, the plate reader and the face embedder of
// the AI add-ons, and the AI event store they feed. One is made at start-up and shared by
// every router and by Guard's sampling loop (as its guardAI); the store is opened on first
// use and stays open, or stays missing when it could not be opened.
#include <memory>
#include <mutex>
#include <string>

#include "backend/ai/ai_detector.hpp"
#include "backend/ai/ai_enrichment.hpp"
#include "backend/ai/ai_event_store.hpp"
#include "backend/guard/guard_ai.hpp"
#include "backend/recordings/recordings_timeline.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

class AddonInstaller;

struct aiSettings {
  const platform::System* sys = &platform::System::production();
  std::string stateDirectory;  // STATE_DIRECTORY
  aiPrograms programs;
  aiAddons addons;
};

// The add-on states and directory as the installer keeps them.
aiAddons InstalledAddons(AddonInstaller& installer);

class aiStage final : public guardAI, public AIEventSource {
 public:
  explicit aiStage(aiSettings settings);

  // The process's store; null when the file could not be opened.
  aiEventStore* store();

  const platform::System& sys() const { return sys_; }
  const aiPrograms& programs() const { return settings_.programs; }
  const aiAddons& addons() const { return settings_.addons; }

  // guardAI
  bool aiModelAvailable() override;
  std::optional<std::vector<aiDetection>> runStage2AI(const tasks::Context& ctx, std::string_view jpeg) override;
  std::optional<aiDetection> matchRuleDetections(const std::vector<aiDetection>& detections,
                                                 const guardRule& rule) override;
  guardEnrichment enrichGuardDetection(const tasks::Context& ctx, std::string_view jpeg,
                                       const aiDetection& detection) override;
  void recordAIEvent(const aiEventRecord& record) override;

  // AIEventSource, for the recordings timeline.
  std::vector<AIEventRow> query(const std::string& camera, const std::string& label, const std::string& q,
                                int limit) override;

 private:
  const platform::System sys_;  // a copy: the stage outlives any caller's seam
  aiSettings settings_;
  std::once_flag opened_;
  std::shared_ptr<aiEventStore> store_;
};

// `sources` with the AI store of `stage` in place of theirs (none without a stage or a store).
DetectionSources WithAIEventStore(DetectionSources sources, std::shared_ptr<aiStage> stage);

}  // namespace vorn::backend
