/*
 * Stands in for a detector by answering that there is none.
 */
#include "backend/guard/guard_ai.hpp"

namespace vorn::backend {
namespace {

class noDetector final : public guardAI {
 public:
  bool aiModelAvailable() override { return false; }
  // Nothing here means the detector gave no answer; an empty vector would mean it looked and found
  // nothing.
  std::optional<std::vector<aiDetection>> runStage2AI(const tasks::Context&, std::string_view) override {
    return std::nullopt;
  }
  std::optional<aiDetection> matchRuleDetections(const std::vector<aiDetection>&, const guardRule&) override {
    return std::nullopt;
  }
  guardEnrichment enrichGuardDetection(const tasks::Context&, std::string_view, const aiDetection&) override {
    return {};
  }
  void recordAIEvent(const aiEventRecord&) override {}
};

}  // namespace

// Built on the first call, which C++ makes thread-safe, and shared by later callers.
guardAI& noGuardAI() {
  static noDetector stage;
  return stage;
}

}  // namespace vorn::backend
