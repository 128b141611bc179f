#pragma once
// Forensic semantic search: words or a reference photo become a 512-value feature vector,
// compared by cosine with the stored vectors of the vault's forensic detections, with a
// bonus for a matching colour and object type. Every search is on the audit log.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/users/rbac.hpp"
#include "backend/users/vault_store.hpp"
#include "http/handler.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"

namespace vorn::backend {

inline constexpr std::size_t ForensicVectorSize = 512;
using ForensicVector = std::array<float, ForensicVectorSize>;

// The largest search body: a photo as a data URL fits.
inline constexpr std::size_t MaxSemanticSearchBody = 4u << 20;
// Candidates scored per search, newest first after the filters.
inline constexpr int SemanticSearchCandidates = 500;

// The colour words, in tie order.
inline constexpr std::array<std::string_view, 7> supportedForensicColors = {"red",    "white",  "black", "blue",
                                                                            "silver", "green", "yellow"};
// The object type a query word names; empty for any other word.
std::string_view forensicObjectAliases(std::string_view word);

// The colour word of one pixel.
std::string_view ClassifyRGBColor(unsigned r, unsigned g, unsigned b);

// Adds the feature `text` with weights (a, b) to `v` (FNV-1a hashed into two places).
void AddForensicFeature(ForensicVector& v, std::string_view text, float a, float b);
// Scales `v` to unit length unless it is (nearly) zero.
void NormaliseForensicVector(ForensicVector& v);

struct TextQueryVector {
  ForensicVector vector{};
  std::string detectedType, detectedColor;
};
TextQueryVector buildTextQueryVector(std::string_view query, std::string_view explicitType, std::string_view explicitColor);

struct ImageEmbedding {
  ForensicVector vector{};
  std::string dominantColor;
};
// Nothing when the bytes are not a JPEG or PNG within the decode caps (checked from the
// header first), or do not decode.
std::optional<ImageEmbedding> computeImageEmbeddingAndColor(std::string_view bytes);

// A stored embedding: little-endian floats, missing ones 0, bytes past 2048 ignored.
ForensicVector DecodeForensicEmbedding(std::string_view blob);
double cosineSimilarity512(const ForensicVector& a, const ForensicVector& b);

// The search request as sent.
struct SemanticSearchRequest {
  std::string query, imageBase64, camera, from, to, objectType, color;
  std::int64_t limit = 0;
  void fromJson(json::Fields& f) {
    f.get("query", query).get("imageBase64", imageBase64).get("camera", camera).get("from", from).get("to", to);
    f.get("objectType", objectType).get("color", color).get("limit", limit);
  }
};
// The body's first JSON value (at most MaxSemanticSearchBody bytes); nothing when it does not decode.
std::optional<SemanticSearchRequest> ParseSemanticSearchBody(std::string_view body);
// The image bytes of `imageBase64`: after a data URL's first ",", trimmed, standard base64.
std::optional<std::string> ReferenceImageBytes(std::string_view imageBase64);

struct TrajectoryPoint {
  double t = 0, x = 0, y = 0;
  void fromJson(json::Fields& f) { f.get("t", t).get("x", x).get("y", y); }
  json::Object toJson() const { return json::Object().always("t", t).always("x", x).always("y", y); }
};

struct ForensicDetection {
  std::int64_t id = 0;
  std::string camera, clipName, occurredAt, objectType, dominantColor;
  double confidence = 0, similarity = 0;
  std::optional<std::vector<TrajectoryPoint>> trajectory;  // null when the stored text is not a list
  std::string thumbnailUrl;
  json::Object toJson() const;
};

struct SemanticSearchResult {
  std::vector<ForensicDetection> matches;
  std::string parsedColor, parsedType;
};

// Scores the rows against `query` with the filters' bonuses; best first, at most `limit`.
std::vector<ForensicDetection> RankForensicDetections(const std::vector<ForensicDetectionRow>& rows,
                                                      const ForensicVector& query, std::string_view colorFilter,
                                                      std::string_view typeFilter, std::size_t limit);

// POST /api/search/semantic, for investigators and administrators.
http::Handler semanticSearchHandler(Accounts accounts);

}  // namespace vorn::backend
