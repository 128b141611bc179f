#pragma once
// The object detector of the AI add-ons: whether it is installed, one run on a JPEG with its
// answer read back, and the choice of the detection that confirms a Guard rule's alert. The
// detector is an outside program; everything it prints is read as untrusted input.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/guard/guard_ai.hpp"
#include "backend/guard/guard_rules.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

// The most of an AI program's standard output read; a longer answer is a failed run.
inline constexpr std::size_t MaxAIProgramOutput = 1 << 20;
// The lowest confidence that confirms an alert.
inline constexpr double MinAIConfidence = 0.35;

// Where the AI add-ons' programs are, as absolute paths of the seam.
struct aiPrograms {
  std::string detector{platform::paths::OnnxDetect};
  std::string plateReader{platform::paths::OnnxLPR};
  std::string faceEmbedder{platform::paths::OnnxFace};
};

// The detector's answer: a JSON array of detections (keys in any case, others ignored), or
// null for none. Nothing for anything else, a value of the wrong type included.
std::optional<std::vector<aiDetection>> parseAIDetections(std::string_view output);

// "person", "car", "motorcycle", "truck", "dog" or "cat" for a label that is one of them once
// trimmed and lower-cased; "" otherwise.
std::string supportedAIClass(std::string_view label);

// The detector program and one of the two model files exist.
bool aiModelAvailable(const platform::System& sys, const aiPrograms& programs);

// Runs the detector with "-model" and the model path, the JPEG on standard input, until
// `ctx` ends. Nothing when the detector or the JPEG is missing, the run fails or is stopped,
// or the answer does not decode.
std::optional<std::vector<aiDetection>> runStage2AI(const platform::System& sys, const aiPrograms& programs,
                                                    const tasks::Context& ctx, std::string_view jpeg);

// The first detection of the highest confidence that is of a supported class, of the rule's
// target classes (when it has any, compared as saved), confident enough and touching the
// zone; its label is the class.
std::optional<aiDetection> matchRuleDetections(const std::vector<aiDetection>& detections, const guardRule& rule);

}  // namespace vorn::backend
