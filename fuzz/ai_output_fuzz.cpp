// What the AI add-ons' programs print, read as the stage reads it: the detector's answer
// matched against a rule, the face embedder's answer, and the same bytes taken as an alert
// frame to crop. No crash; a match is always of a supported class, confident enough, with
// the class as its label; an embedding is never empty.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/ai/ai_detector.hpp"
#include "backend/ai/ai_enrichment.hpp"
#include "backend/ai/ai_event_store.hpp"

namespace {

using namespace vorn;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto embedding = backend::parseFaceEmbedding(text)) {
    check(!embedding->empty());
    const double s = backend::cosineSimilarity(*embedding, *embedding);
    check(s == 0 || (s > 0.99 && s < 1.01) || s != s);
  }
  auto detections = backend::parseAIDetections(text);
  if (!detections) {
    (void)backend::cropDetectionJPEG(text, {"person", 1, 0.1, 0.1, 0.9, 0.9});
    return 0;
  }
  backend::guardRule rule;
  rule.zone = {0, 0, 1, 1, {}};
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) rule.targetClasses = {"person", "car"};
    auto match = backend::matchRuleDetections(*detections, rule);
    if (!match) continue;
    check(backend::supportedAIClass(match->label) == match->label);
    check(match->confidence >= backend::MinAIConfidence);
  }
  for (const backend::aiDetection& d : *detections) (void)backend::cropDetectionJPEG(text, d);
  return 0;
}
