#pragma once
// The AI stage the sampling loop asks before a confirmed change becomes an incident: the
// object detector, the match of its detections against a rule, the enrichment of the
// matched detection (plate, face) and the AI event record. The detector is an outside
// program that may be missing; the default stage says so, and every alert then goes ahead
// without AI data.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/guard/guard_rules.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

// One detection: the label, its confidence 0..1 and the box in frame fractions.
struct aiDetection {
  std::string label;
  double confidence = 0;
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
};

// What enrichment read from the matched detection; either may be empty.
struct guardEnrichment {
  std::string plate;
  std::string faceLabel;
};

// One row of the AI event store.
struct aiEventRecord {
  std::string id;  // the incident's
  std::string ruleId;
  std::string camera;
  std::string label;
  double confidence = 0;
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
  std::string plate;
  std::string faceLabel;
  int retentionDays = 0;
  std::string createdAt;  // RFC 3339 in UTC
};

class guardAI {
 public:
  virtual ~guardAI() = default;
  // Whether the detector and its model are installed; asked on every confirmed change.
  virtual bool aiModelAvailable() = 0;
  // The detections in `jpeg` (possibly none); nothing when the detector failed, was stopped
  // by `ctx` (the caller's time limit) or answered something that does not decode.
  virtual std::optional<std::vector<aiDetection>> runStage2AI(const tasks::Context& ctx, std::string_view jpeg) = 0;
  // The detection that confirms an alert of `rule`, its label as matched; nothing when none does.
  virtual std::optional<aiDetection> matchRuleDetections(const std::vector<aiDetection>& detections,
                                                         const guardRule& rule) = 0;
  // The plate and face label of the matched detection, within `ctx`.
  virtual guardEnrichment enrichGuardDetection(const tasks::Context& ctx, std::string_view jpeg,
                                               const aiDetection& detection) = 0;
  // Stores one AI event record; a store that cannot be opened loses it silently.
  virtual void recordAIEvent(const aiEventRecord& record) = 0;
};

// The stage of this build: no detector, so nothing is ever filtered or enriched.
guardAI& noGuardAI();

}  // namespace vorn::backend
