// A forensic search request as the route reads it: the body decoded, its reference image
// (after a data URL's comma, base64) checked from its header and decoded within the caps,
// and the raw bytes taken as a photo too. No crash; a vector is unit length or zero, its
// colour one of the seven, and a query scores within 0..1 against itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/ai/forensic_search.hpp"

namespace {

using namespace vorn;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkVector(const backend::ForensicVector& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * double(x);
  check(sum == 0 || std::fabs(sum - 1) < 1e-3);
  const double self = backend::cosineSimilarity512(v, v);
  check(self >= 0 && self <= 1);
}

void checkImage(std::string_view bytes) {
  auto image = backend::computeImageEmbeddingAndColor(bytes);
  if (!image) return;
  checkVector(image->vector);
  bool known = false;
  for (std::string_view c : backend::supportedForensicColors) known = known || c == image->dominantColor;
  check(known);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkImage(text);
  auto req = backend::ParseSemanticSearchBody(text);
  if (!req) return 0;
  checkVector(backend::buildTextQueryVector(req->query, req->objectType, req->color).vector);
  if (auto bytes = backend::ReferenceImageBytes(req->imageBase64)) checkImage(*bytes);
  const backend::ForensicVector stored = backend::DecodeForensicEmbedding(req->query);
  const double s = backend::cosineSimilarity512(stored, backend::buildTextQueryVector(req->query, "", "").vector);
  check(s >= 0 && s <= 1);
  return 0;
}
