/*
 * Turns one JPEG into the detections an outside program reports, and picks the one that satisfies
 * a rule. runStage2AI checks that the program and a model are there, runs it and hands its output
 * to parseAIDetections; matchRuleDetections then works on such a list alone, without disk or
 * process. A failed run gives no value, while a run that answers with an empty array gives an
 * empty list, so callers can tell the two apart. Nothing is cached, so the files are looked up
 * again on each run.
 */
#include "backend/ai/ai_detector.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "json/fields.hpp"
#include "json/read.hpp"
#include "process/command.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

constexpr std::array<std::string_view, 6> SupportedAIClasses = {"person", "car", "motorcycle", "truck", "dog", "cat"};

// The error_code overload does not throw on an unreadable path; an error counts as the file being
// absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The model in the state directory wins over the one of the operating image.
std::string modelPath(const platform::System& sys) {
  std::string state = sys.path(platform::paths::BaseModelState);
  return exists(state) ? state : sys.path(platform::paths::BaseModelShared);
}

struct detectionFields {
  aiDetection d;
  void fromJson(json::Fields& f) {
    f.get("label", d.label).get("confidence", d.confidence).get("x1", d.x1).get("y1", d.y1).get("x2", d.x2).get("y2", d.y2);
  }
};

}  // namespace

std::optional<std::vector<aiDetection>> parseAIDetections(std::string_view output) {
  auto value = json::Parse(output);
  // The outer kind is checked before the lenient decode, so an object or a bare string is refused
  // here.
  if (!value || !(value->is_array() || value->is_null())) return std::nullopt;
  std::vector<detectionFields> read;
  if (!json::Decode(*value, read, json::Mode::Lenient)) return std::nullopt;
  std::vector<aiDetection> out;
  out.reserve(read.size());
  for (detectionFields& f : read) out.push_back(std::move(f.d));
  return out;
}

std::string supportedAIClass(std::string_view label) {
  std::string key = text::Lower(guardTrimName(label));
  for (std::string_view c : SupportedAIClasses)
    if (key == c) return key;
  return {};
}

bool aiModelAvailable(const platform::System& sys, const aiPrograms& programs) {
  return exists(sys.path(programs.detector)) &&
         (exists(sys.path(platform::paths::BaseModelState)) || exists(sys.path(platform::paths::BaseModelShared)));
}

std::optional<std::vector<aiDetection>> runStage2AI(const platform::System& sys, const aiPrograms& programs,
                                                    const tasks::Context& ctx, std::string_view jpeg) {
  if (jpeg.empty() || !aiModelAvailable(sys, programs)) return std::nullopt;
  auto run = process::Command{sys.path(programs.detector), {"-model", modelPath(sys)}}
                 .stdinData(std::string(jpeg))
                 .stderrTo(process::Output::Discard)
                 .outputLimit(MaxAIProgramOutput)
                 .endAtOutputLimit()
                 .run(ctx);
  // A cut-off answer is refused whole, even if the program succeeded.
  if (!run || !run->success() || run->outTruncated) return std::nullopt;
  return parseAIDetections(run->out);
}

std::optional<aiDetection> matchRuleDetections(const std::vector<aiDetection>& detections, const guardRule& rule) {
  std::optional<aiDetection> best;
  for (const aiDetection& d : detections) {
    std::string key = supportedAIClass(d.label);
    if (key.empty()) continue;
    if (!rule.targetClasses.empty() &&
        std::find(rule.targetClasses.begin(), rule.targetClasses.end(), key) == rule.targetClasses.end())
      continue;
    // Written as a negation so that NaN fails too; exactly 0.35 passes.
    if (!(d.confidence >= MinAIConfidence)) continue;
    if (!bboxIntersectsZone(guardBox{d.x1, d.y1, d.x2, d.y2}, rule.zone)) continue;
    // Only a strictly higher confidence replaces the best: of 0.8, 0.9 and 0.9 the second is kept.
    if (best && !(d.confidence > best->confidence)) continue;
    best = d;
    // enrichGuardDetection compares labels exactly, so "Car" has to leave here as "car".
    best->label = std::move(key);
  }
  return best;
}

}  // namespace vorn::backend
