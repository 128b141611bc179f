#pragma once
// What the AI add-ons read from a matched detection: the crop of the detection out of the
// alert frame, the plate of a vehicle (the "lpr" add-on) and the face embedding of a person
// (the "face" add-on), matched against the known faces. Every program's answer is untrusted.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/ai/ai_detector.hpp"
#include "backend/ai/ai_event_store.hpp"
#include "backend/guard/guard_ai.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

// The add-ons installed now and where their files are.
struct aiAddons {
  // True when the add-on's state is "installed".
  std::function<bool(std::string_view id)> installed = [](std::string_view) { return false; };
  std::function<std::string()> directory = [] { return std::string(); };
};

// The detection's box widened by 0.02 a side, cut out of the frame and encoded at quality
// 85; nothing when the frame does not decode, is 3 pixels or less on a side, or the box
// holds no pixel.
std::optional<std::string> cropDetectionJPEG(std::string_view jpeg, const aiDetection& detection);

// The plate the "lpr" add-on reads in the crop, trimmed and upper-cased; nothing when the
// add-on is not installed, fails, is stopped or reads nothing.
std::optional<std::string> runLPR(const platform::System& sys, const aiPrograms& programs, const aiAddons& addons,
                                  const tasks::Context& ctx, std::string_view crop);
// The embedding the "face" add-on computes for the image: a non-empty JSON array of numbers,
// never a part of anything else.
std::optional<std::vector<double>> runFaceEmbedding(const platform::System& sys, const aiPrograms& programs,
                                                    const aiAddons& addons, const tasks::Context& ctx,
                                                    std::string_view image);
// The face program's answer read as an embedding.
std::optional<std::vector<double>> parseFaceEmbedding(std::string_view output);

// The plate of a car, truck or motorcycle and the face label of a person in the frame;
// without `store` no face label.
guardEnrichment enrichGuardDetection(const platform::System& sys, const aiPrograms& programs, const aiAddons& addons,
                                     const tasks::Context& ctx, aiEventStore* store, std::string_view jpeg,
                                     const aiDetection& detection);

}  // namespace vorn::backend
