/*
 * Adds a number plate or a face name to one detection. enrichGuardDetection cuts the detection's
 * box out of the JPEG and, by its label, sends the crop to runLPR or runFaceEmbedding, which both
 * start their program through runAddon. Each step may come to nothing: a missing add-on, an
 * unusable box or a failed run leaves the result's field at its default, and the caller gets no
 * error.
 */
#include "backend/ai/ai_enrichment.hpp"

#include <algorithm>
#include <filesystem>

#include "images/media_images.hpp"
#include "json/read.hpp"
#include "process/command.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

// A fraction of the whole frame, not of the box: 0.02 adds about 20 pixels per side in a frame
// 1000 wide, however small the box.
constexpr double CropMargin = 0.02;
constexpr int CropQuality = 85;
constexpr std::size_t MaxPlateOutput = 64 << 10;

// The add-on's program with "-model" and its model file, `input` on standard input; the
// standard output of a successful run that fit its cap.
std::optional<std::string> runAddon(const platform::System& sys, const aiAddons& addons, std::string_view id,
                                    const std::string& program, std::string_view model, const tasks::Context& ctx,
                                    std::string_view input, std::size_t cap) {
  if (!addons.installed(id)) return std::nullopt;
  const std::string modelPath = (std::filesystem::path(addons.directory()) / model).string();
  auto run = process::Command{sys.path(program), {"-model", modelPath}}
                 .stdinData(std::string(input))
                 .stderrTo(process::Output::Discard)
                 .outputLimit(cap)
                 .endAtOutputLimit()
                 .run(ctx);
  if (!run || !run->success() || run->outTruncated) return std::nullopt;
  // Moved explicitly because a member of run would otherwise be copied.
  return std::move(run->out);
}

}  // namespace

// The box is in fractions of the frame and becomes pixels only once pick is given the image size.
// In a 640x480 image, x 0.5 to 0.75 and y 0.25 to 0.5 widen to 0.48 to 0.77 and 0.23 to 0.52,
// giving the rectangle 307,110 to 492,249.
std::optional<std::string> cropDetectionJPEG(std::string_view jpeg, const aiDetection& d) {
  const auto pick = [&](images::ImageSize size) -> std::optional<images::PixelRect> {
    if (size.width <= 3 || size.height <= 3) return std::nullopt;
    // The constant comes first on purpose: std::max and std::min return their first argument when
    // the other is NaN, so such an edge becomes the frame's edge.
    const double fx0 = std::max(0.0, d.x1 - CropMargin), fy0 = std::max(0.0, d.y1 - CropMargin);
    const double fx1 = std::min(1.0, d.x2 + CropMargin), fy1 = std::min(1.0, d.y2 + CropMargin);
    // Compared as fractions first, so a box far outside (or not a number) never reaches a cast.
    if (!(fx0 < fx1 && fy0 < fy1 && fx0 <= 1 && fy0 <= 1 && fx1 >= 0 && fy1 >= 0)) return std::nullopt;
    images::PixelRect r{int(fx0 * size.width), int(fy0 * size.height), int(fx1 * size.width), int(fy1 * size.height)};
    // Truncation can collapse a thin box: 0.52 to 0.58 of a width of 10 gives 5 and 5, which is
    // refused.
    if (!(r.x0 < r.x1 && r.y0 < r.y1)) return std::nullopt;
    return r;
  };
  return images::CropJpeg(jpeg, pick, CropQuality);
}

std::optional<std::string> runLPR(const platform::System& sys, const aiPrograms& programs, const aiAddons& addons,
                                  const tasks::Context& ctx, std::string_view crop) {
  auto out = runAddon(sys, addons, "lpr", programs.plateReader, "lpr.onnx", ctx, crop, MaxPlateOutput);
  if (!out) return std::nullopt;
  std::string plate;
  for (char c : guardTrimName(*out)) plate += text::Upper(c);
  // Output that is empty after trimming counts as no plate, so a returned plate has at least one
  // character.
  if (plate.empty()) return std::nullopt;
  return plate;
}

std::optional<std::vector<double>> parseFaceEmbedding(std::string_view output) {
  auto v = json::Parse(output);
  if (!v || !v->is_array() || v->empty()) return std::nullopt;
  std::vector<double> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // One element that is not a number refuses the whole array, since skipping it would shift the
    // values after it. The length is not checked here.
    if (!e.is_number()) return std::nullopt;
    out.push_back(e.get<double>());
  }
  return out;
}

std::optional<std::vector<double>> runFaceEmbedding(const platform::System& sys, const aiPrograms& programs,
                                                    const aiAddons& addons, const tasks::Context& ctx,
                                                    std::string_view image) {
  auto out = runAddon(sys, addons, "face", programs.faceEmbedder, "arcface.onnx", ctx, image, MaxAIProgramOutput);
  if (!out) return std::nullopt;
  return parseFaceEmbedding(*out);
}

guardEnrichment enrichGuardDetection(const platform::System& sys, const aiPrograms& programs, const aiAddons& addons,
                                     const tasks::Context& ctx, aiEventStore* store, std::string_view jpeg,
                                     const aiDetection& detection) {
  guardEnrichment out;
  const std::string& label = detection.label;
  const bool vehicle = label == "car" || label == "truck" || label == "motorcycle";
  // Other labels, such as "dog", return before the JPEG is cropped or a program started.
  if (!vehicle && label != "person") return out;
  auto crop = cropDetectionJPEG(jpeg, detection);
  if (!crop) return out;
  if (vehicle) {
    if (auto plate = runLPR(sys, programs, addons, ctx, *crop)) out.plate = std::move(*plate);
    return out;
  }
  auto embedding = runFaceEmbedding(sys, programs, addons, ctx, *crop);
  // store may be null; faceLabel then keeps its default even when an embedding was read.
  if (embedding && store) out.faceLabel = matchFaceDetailed(*store, *embedding).name;
  return out;
}

}  // namespace vorn::backend
