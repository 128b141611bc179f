/*
 * Reduces a camera's JPEG preview to a small brightness image and measures how much of a zone
 * differs between two such images. readGuardFrame asks for a fresh preview, reads what is there
 * now and passes it to guardLuma, which samples pixels as the rows are decoded. Both difference
 * functions first work out the mean change in brightness, then count the pixels that stray from it
 * by more than a fixed amount. Images of the wrong size give 0, the same as no change.
 */
#include "backend/guard/guard_frames.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "backend/cameras/camera_inventory.hpp"
#include "backend/live/live_frames.hpp"
#include "files/read_file.hpp"
#include "images/media_images.hpp"
#include "recorder/live_directory.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view NoFrame = "no current camera frame";
constexpr int ChangedAbove = 24;

bool sideFits(int side) { return side >= MinGuardFrameSide && side <= MaxGuardFrameSide; }

// The luma value of one pixel from 8-bit components widened to 16 bits, in integers.
unsigned char luma(const unsigned char* rgb) {
  // Multiplying by 257 maps 255 to 65535. For white the weighted sum is 1000 * 65535, which fits
  // in 32 bits, and the two divisions bring it back to 255.
  const std::uint32_t r = rgb[0] * 257u, g = rgb[1] * 257u, b = rgb[2] * 257u;
  return static_cast<unsigned char>((299 * r + 587 * g + 114 * b) / 1000 / 256);
}

// Truncation toward zero, as the integer mean shift wants it.
int meanShift(std::int64_t sum, std::int64_t count) { return static_cast<int>(sum / count); }

// What counts is the distance from the mean shift: with a shift of 10, a delta of 34 is unchanged
// and 35 is changed.
bool changed(int delta, int shift) { return std::abs(delta - shift) > ChangedAbove; }

bool comparable(std::string_view a, std::string_view b) {
  return a.size() == GuardReferenceBytes && b.size() == GuardReferenceBytes;
}

int delta(std::string_view reference, std::string_view current, std::size_t i) {
  // Read through unsigned char, since plain char may be signed and a luma of 200 would then come
  // out as -56.
  return static_cast<int>(static_cast<unsigned char>(current[i])) - static_cast<unsigned char>(reference[i]);
}

}  // namespace

Result<std::string> guardLuma(std::string_view jpeg) {
  std::string out(GuardReferenceBytes, '\0');
  std::array<int, GuardLumaWidth> columns{};
  int height = 0, nextRow = 0;
  const bool decoded = images::DecodeJpegRows(
      images::MemoryRead(jpeg),
      [&](images::ImageSize size) {
        if (!sideFits(size.width) || !sideFits(size.height)) return false;
        height = size.height;
        // In a picture 1920 wide, column 1 reads pixel 12 and column 159 reads pixel 1908, so the
        // index stays inside the source row.
        for (int x = 0; x < GuardLumaWidth; ++x) columns[x] = x * size.width / GuardLumaWidth;
        return true;
      },
      [&](int y, const unsigned char* rgb) {
        // Several rows of the small image may sample one source row when the source is short.
        while (nextRow < GuardLumaHeight && nextRow * height / GuardLumaHeight == y) {
          char* row = out.data() + static_cast<std::size_t>(nextRow) * GuardLumaWidth;
          for (int x = 0; x < GuardLumaWidth; ++x) row[x] = static_cast<char>(luma(rgb + columns[x] * 3));
          ++nextRow;
        }
        return nextRow < GuardLumaHeight;
      });
  // nextRow is checked too, so that a picture that ends early is not returned with its lower rows
  // still zero.
  if (!decoded || nextRow < GuardLumaHeight) return Error(std::string(NoFrame));
  return out;
}

Result<guardFrame> readGuardFrame(const platform::System& sys, const tasks::Context& ctx, std::string_view camera) {
  const std::string dir = cameraRuntime(sys, camera);
  requestPreview(ctx, dir, recorder::GridJpegWord);
  auto file = openLiveFrame(sys, camera, false);
  if (!file) {
    // The main picture is asked for only when no frame could be opened; this call still fails, and
    // a later one may find it.
    requestPreview(ctx, dir, recorder::MainJpegWord);
    return Error(std::string(NoFrame));
  }
  auto bytes = files::ReadPrefix(file->fd.get(), MaxGuardFrameBytes, std::string(camera) + " preview");
  if (!bytes) return bytes.error();
  auto small = guardLuma(*bytes);
  if (!small) return small.error();
  return guardFrame{std::move(*small), std::make_shared<const std::string>(std::move(*bytes))};
}

int guardDifference(std::string_view reference, std::string_view current, const guardZone& zone) {
  if (!comparable(reference, current)) return 0;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < GuardReferenceBytes; ++i) sum += delta(reference, current, i);
  const int shift = meanShift(sum, static_cast<std::int64_t>(GuardReferenceBytes));
  // A NaN or negative bound leaves the range empty rather than reading outside the image.
  const auto lower = [](double v) { return v > 0 ? static_cast<int>(v) : 0; };
  const int x0 = lower(zone.x * GuardLumaWidth), y0 = lower(zone.y * GuardLumaHeight);
  // The start is cut down and the end rounded up, so partly covered pixels count: a start at 0.26
  // is 41.6 and begins at column 41, an end at 0.505 is 80.8 and takes in column 80.
  const int x1 = std::min(lower(std::ceil((zone.x + zone.w) * GuardLumaWidth)), GuardLumaWidth);
  const int y1 = std::min(lower(std::ceil((zone.y + zone.h) * GuardLumaHeight)), GuardLumaHeight);
  int counted = 0, changes = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      ++counted;
      if (changed(delta(reference, current, static_cast<std::size_t>(y) * GuardLumaWidth + x), shift)) ++changes;
    }
  // A whole percentage, rounded down: 35 changed pixels out of 3600 give 0.
  return counted == 0 ? 0 : changes * 100 / counted;
}

int guardDifferenceMasked(std::string_view reference, std::string_view current, const guardZone& zone,
                          const std::vector<guardMask>& masks) {
  if (!comparable(reference, current)) return 0;
  std::vector<bool> masked(GuardReferenceBytes, false);
  std::int64_t sum = 0, open = 0;
  for (int y = 0; y < GuardLumaHeight; ++y)
    for (int x = 0; x < GuardLumaWidth; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * GuardLumaWidth + x;
      // A pixel is judged by its centre, so column 0 stands at 0.5 / 160 = 0.003125.
      const double px = (x + 0.5) / GuardLumaWidth, py = (y + 0.5) / GuardLumaHeight;
      for (const guardMask& mask : masks)
        if (pointInPolygon(mask.points, px, py)) {
          masked[i] = true;
          break;
        }
      if (masked[i]) continue;
      sum += delta(reference, current, i);
      ++open;
    }
  if (open == 0) return 0;
  // The shift comes from the unmasked pixels of the whole picture, not just those of the zone, so
  // a change filling the zone is not mistaken for a change of lighting.
  const int shift = meanShift(sum, open);
  int counted = 0, changes = 0;
  for (int y = 0; y < GuardLumaHeight; ++y)
    for (int x = 0; x < GuardLumaWidth; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * GuardLumaWidth + x;
      if (masked[i] || !pointInZone(zone, (x + 0.5) / GuardLumaWidth, (y + 0.5) / GuardLumaHeight)) continue;
      ++counted;
      if (changed(delta(reference, current, i), shift)) ++changes;
    }
  return counted == 0 ? 0 : changes * 100 / counted;
}

}  // namespace vorn::backend
