#pragma once
// What Guard compares: a camera's current grid preview frame reduced to a 160 x 90 luma
// image, and the share of a zone's pixels that changed between two such images. The mean
// brightness shift is taken out first, so lighting or exposure changing over the whole
// picture is no change.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/guard/guard_rules.hpp"
#include "backend/guard/guard_store.hpp"
#include "errors/error.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

inline constexpr int GuardLumaWidth = 160;
inline constexpr int GuardLumaHeight = 90;
// The most of a preview file read; a longer one reads truncated and does not decode.
inline constexpr std::size_t MaxGuardFrameBytes = 1 << 20;
// The sides a frame may have, each.
inline constexpr int MinGuardFrameSide = 2;
inline constexpr int MaxGuardFrameSide = 4096;

struct guardFrame {
  std::string luma;                         // GuardReferenceBytes, row by row from the top-left
  std::shared_ptr<const std::string> jpeg;  // the file as read, shared with rings and clips
};

// Asks the camera's recorder for a fresh grid picture, then reads the freshest grid frame
// there is now (the sub-stream image, else the main one); "no current camera frame" when
// none is fresh, too small or too large a picture, or does not decode.
Result<guardFrame> readGuardFrame(const platform::System& sys, const tasks::Context& ctx, std::string_view camera);
// The luma image of a JPEG already read; the same refusals.
Result<std::string> guardLuma(std::string_view jpeg);

// Percentage of the zone's rectangle that changed; masks and points play no part. The
// arming stillness test.
int guardDifference(std::string_view reference, std::string_view current, const guardZone& zone);
// Percentage of the zone (its polygon with 3 or more points) that changed, pixels inside any
// of `masks` left out of both the shift and the count. The alert measure.
int guardDifferenceMasked(std::string_view reference, std::string_view current, const guardZone& zone,
                          const std::vector<guardMask>& masks);

}  // namespace vorn::backend
