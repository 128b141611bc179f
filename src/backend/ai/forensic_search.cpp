/*
 * Scores stored detections against one query and answers with the best few. The handler checks the
 * caller's role, parses the body and builds the query vector from the picture if one was sent,
 * otherwise from the words. The store then narrows the rows by camera, time, type and colour, and
 * RankForensicDetections scores and sorts what is left. Text and picture vectors go through the
 * same AddForensicFeature, so a colour lands in the same places from either source. Changing the
 * hash, the feature prefixes or the picture layout makes new query vectors incomparable with
 * embeddings stored under the old scheme.
 */
#include "backend/ai/forensic_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "backend/users/audit_log.hpp"
#include "backend/users/forensic_vault.hpp"
#include "crypto/encoding.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "images/media_images.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view TokenEdges = ",.!?;:\"'()[]{}";
constexpr std::size_t EmbeddingBytes = ForensicVectorSize * 4;
// Added once for the colour and once for the type, so a row can gain at most 0.30.
constexpr double Bonus = 0.15;
// A grid of 4 by 4 cells with 24 counters each fills places 0 to 383 of the vector.
constexpr int GridCells = 4;
// A target, not a cap: the step is rounded down, so a side of 100 gives step 3 and 34 samples, and
// a side of 63 gives step 1 and 63 samples.
constexpr int SamplesPerSide = 32;

// The product wraps modulo 2^32 by design. Reading the text as unsigned char keeps bytes above 127
// from being sign-extended before the XOR.
std::uint32_t Fnv1a(std::string_view text) {
  std::uint32_t h = 0x811C9DC5u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string lowerTrimmed(std::string_view s) { return text::Lower(text::Trim(s)); }

// "all" asks for every value of a column.
bool filters(std::string_view value) { return !value.empty() && value != "all"; }

// A limit out of range falls back to 25 instead of being clamped: 100 stays 100, but 0 and 101
// both become 25.
int searchLimit(std::int64_t asked) { return asked >= 1 && asked <= 100 ? int(asked) : 25; }

// Text that does not parse, is not an array or does not decode gives nothing, so a bad trajectory
// costs a detection only its path, not its place in the results.
std::optional<std::vector<TrajectoryPoint>> decodeTrajectory(std::string_view stored) {
  auto v = json::Parse(stored);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<TrajectoryPoint> points;
  if (!json::Decode(*v, points, json::Mode::Lenient)) return std::nullopt;
  return points;
}

// Words are matched whole and in lower case, so "cars" finds nothing. A type name needs its own
// row here to be recognised as a query word.
constexpr std::pair<std::string_view, std::string_view> Aliases[] = {
    {"car", "vehicle"},  {"pickup", "vehicle"}, {"truck", "vehicle"},  {"suv", "vehicle"}, {"van", "vehicle"},
    {"vehicle", "vehicle"}, {"bike", "vehicle"}, {"person", "person"}, {"man", "person"},  {"woman", "person"},
    {"shirt", "person"}, {"bag", "bag"},        {"backpack", "bag"},   {"suitcase", "bag"},
};

}  // namespace

// The returned view points at a string literal, so callers may keep it.
std::string_view forensicObjectAliases(std::string_view word) {
  for (const auto& [w, type] : Aliases)
    if (w == word) return type;
  return {};
}

// The order of the tests decides. (50, 0, 0) is black before its hue is looked at; (220, 150, 60)
// passes the red-dominance test but has enough green to be yellow; (200, 180, 60) fails that test
// and is yellow by the next one.
std::string_view ClassifyRGBColor(unsigned r8, unsigned g8, unsigned b8) {
  const double r = r8, g = g8, b = b8;
  const double max = std::max({r, g, b}), min = std::min({r, g, b});
  if (max < 52) return "black";
  if (max - min >= 26) {
    if (r > 1.4 * g && r > 1.4 * b) return g > 140 && r > 170 ? "yellow" : "red";
    if (r > 155 && g > 145 && b < 95) return "yellow";
    if (g >= 1.15 * r && g >= 1.15 * b) return "green";
    if (b >= 1.2 * r && b >= 1.05 * g) return "blue";
  }
  // Greys end here, and so do tinted pixels that no hue test took: (120, 110, 90) has a spread of
  // 30 but becomes silver.
  return max > 195 ? "white" : "silver";
}

// The low nine bits of the hash pick the first place and the next nine, XORed with 441, the
// second; both stay below 512. A hash of 517 gives places 5 and 440. Weights add up, so repeated
// features grow and different features may share a place.
void AddForensicFeature(ForensicVector& v, std::string_view text, float a, float b) {
  const std::uint32_t h = Fnv1a(text);
  v[h & 511u] += a;
  v[((h >> 9) & 511u) ^ 441u] += b;
}

void NormaliseForensicVector(ForensicVector& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * double(x);
  // Avoids dividing by zero. A query without usable words stays all zero, and cosineSimilarity512
  // then scores it 0.
  if (sum <= 1e-12) return;
  const float scale = float(1.0 / std::sqrt(sum));
  for (float& x : v) x *= scale;
}

// Explicit values are set before the words are read, so they win, and otherwise the first matching
// word does. For "red car" without filters, "color:red" gets 2.2 + 2.4 = 4.6 in its first place
// and "type:vehicle" 2.0 + 2.2 = 4.2, while "tok:red" and "tok:car" get 1.0 each.
TextQueryVector buildTextQueryVector(std::string_view query, std::string_view explicitType, std::string_view explicitColor) {
  TextQueryVector out;
  out.detectedType = lowerTrimmed(explicitType);
  out.detectedColor = lowerTrimmed(explicitColor);
  const std::string lowered = text::Lower(query);
  for (std::string_view field : text::Fields(lowered)) {
    // Only the edges are trimmed: "(red)," becomes "red", but "red-car" stays one token. A field
    // of pure punctuation becomes empty and is skipped.
    const std::string_view token = text::Trim(field, TokenEdges);
    if (token.empty()) continue;
    if (std::find(supportedForensicColors.begin(), supportedForensicColors.end(), token) != supportedForensicColors.end()) {
      AddForensicFeature(out.vector, "color:" + std::string(token), 2.2f, 1.43f);
      if (out.detectedColor.empty()) out.detectedColor = token;
    }
    if (std::string_view type = forensicObjectAliases(token); !type.empty()) {
      AddForensicFeature(out.vector, "type:" + std::string(type), 2.0f, 1.3f);
      if (out.detectedType.empty()) out.detectedType = type;
    }
    AddForensicFeature(out.vector, "tok:" + std::string(token), 1.0f, 0.65f);
  }
  if (!out.detectedColor.empty()) AddForensicFeature(out.vector, "color:" + out.detectedColor, 2.4f, 1.56f);
  if (!out.detectedType.empty()) AddForensicFeature(out.vector, "type:" + out.detectedType, 2.2f, 1.43f);
  NormaliseForensicVector(out.vector);
  return out;
}

// One pass over the sampled pixels fills a coarse histogram for each grid cell and counts a colour
// vote for each pixel.
std::optional<ImageEmbedding> computeImageEmbeddingAndColor(std::string_view bytes) {
  // The header's size first: a picture past the caps is never decoded.
  auto size = images::ReadImageSize(images::MemoryRead(bytes));
  if (!size || !images::WithinDecodeCaps(*size)) return std::nullopt;
  const int width = size->width, height = size->height;
  // The minimum of 1 matters for sides under 32, where a step of 0 would divide by zero below and
  // never advance x.
  const int stepY = std::max(height / SamplesPerSide, 1), stepX = std::max(width / SamplesPerSide, 1);
  // The last row that is a multiple of stepY. Height 70 gives step 2 and last row 69 / 2 * 2 = 68,
  // so 35 rows must be seen.
  const int lastRow = (height - 1) / stepY * stepY;
  ImageEmbedding out;
  std::array<int, supportedForensicColors.size()> votes{};
  int rowsSeen = 0;
  // The steps and cells come from the header's size, so a decoder reporting another size must be
  // turned down before its rows are read with them.
  const auto accept = [&](images::ImageSize s) { return s.width == width && s.height == height && images::WithinDecodeCaps(s); };
  const auto row = [&](int y, const unsigned char* rgb) {
    if (y % stepY != 0) return true;
    ++rowsSeen;
    const int gy = std::min(GridCells * y / height, GridCells - 1);
    for (int x = 0; x < width; x += stepX) {
      const int gx = std::min(GridCells * x / width, GridCells - 1);
      // Each cell has eight counters for red, then green, then blue. Row 2, column 1 is cell 9
      // with base 216, and a red value of 200 falls in bin 6, place 222.
      const std::size_t base = std::size_t(gy * GridCells + gx) * 24;
      const unsigned r = rgb[x * 3], g = rgb[x * 3 + 1], b = rgb[x * 3 + 2];
      out.vector[base + (r >> 5)] += 1;
      out.vector[base + 8 + (g >> 5)] += 1;
      out.vector[base + 16 + (b >> 5)] += 1;
      const std::string_view name = ClassifyRGBColor(r, g, b);
      for (std::size_t i = 0; i < supportedForensicColors.size(); ++i)
        if (supportedForensicColors[i] == name) ++votes[i];
    }
    // Asks for no more rows once the last sampled one is done.
    return y < lastRow;
  };
  if (!images::DecodeImageRows(images::MemoryRead(bytes), accept, row)) return std::nullopt;
  if (rowsSeen != lastRow / stepY + 1) return std::nullopt;  // ended before the last sampled row
  // The strict comparison keeps the earlier colour when votes are equal.
  std::size_t best = 0;
  for (std::size_t i = 1; i < votes.size(); ++i)
    if (votes[i] > votes[best]) best = i;
  out.dominantColor = supportedForensicColors[best];
  AddForensicFeature(out.vector, "color:" + out.dominantColor, 2.2f, 1.43f);
  NormaliseForensicVector(out.vector);
  return out;
}

ForensicVector DecodeForensicEmbedding(std::string_view blob) {
  ForensicVector v{};
  // Rounds down to whole floats, so ten bytes give two values and the last two bytes are dropped.
  const std::size_t n = std::min(blob.size(), EmbeddingBytes) / 4;
  for (std::size_t i = 0; i < n; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data() + i * 4);
    // Assembling the value from bytes makes the result independent of the host's byte order and of
    // the blob's alignment.
    const std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                               std::uint32_t(p[3]) << 24;
    std::memcpy(&v[i], &bits, 4);
  }
  return v;
}

// Divides by both lengths, so neither vector has to be normalised. The result lies between 0 and
// 1, with opposed vectors counted as 0.
double cosineSimilarity512(const ForensicVector& a, const ForensicVector& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < ForensicVectorSize; ++i) {
    dot += double(a[i]) * double(b[i]);
    na += double(a[i]) * double(a[i]);
    nb += double(b[i]) * double(b[i]);
  }
  // A NaN length passes this test, because comparisons with NaN are false; the check on c stops
  // it.
  if (na <= 1e-12 || nb <= 1e-12) return 0;
  const double c = dot / (std::sqrt(na) * std::sqrt(nb));
  // A stored vector with NaN or infinities scores nothing rather than everything.
  if (!(c > 0)) return 0;
  return std::min(c, 1.0);
}

std::optional<SemanticSearchRequest> ParseSemanticSearchBody(std::string_view body) {
  SemanticSearchRequest req;
  if (!json::DecodeFirst(body, MaxSemanticSearchBody, req, json::Mode::Lenient)) return std::nullopt;
  return req;
}

// Plain base64 works too, since its alphabet has no comma. The media type before the comma is not
// looked at.
std::optional<std::string> ReferenceImageBytes(std::string_view imageBase64) {
  std::string_view data = imageBase64;
  if (auto comma = data.find(','); comma != std::string_view::npos) data.remove_prefix(comma + 1);
  auto bytes = crypto::Base64Decode(text::Trim(data));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

json::Object ForensicDetection::toJson() const {
  return json::Object()
      .always("id", id)
      .always("camera", camera)
      .always("clipName", clipName)
      .always("occurredAt", occurredAt)
      .always("objectType", objectType)
      .always("dominantColor", dominantColor)
      .always("confidence", confidence)
      .always("similarity", similarity)
      .always("trajectory", trajectory)
      .always("thumbnailUrl", thumbnailUrl);
}

// A cosine of 0.62 with both bonuses gives 0.92; 0.80 reaches 0.95 and is then capped at 1. Scores
// are rounded before sorting, so 0.9204 and 0.9196 tie at 0.92 and the later occurredAt comes
// first. That is a string comparison, so it follows time only if the stored format sorts that way.
std::vector<ForensicDetection> RankForensicDetections(const std::vector<ForensicDetectionRow>& rows,
                                                      const ForensicVector& query, std::string_view colorFilter,
                                                      std::string_view typeFilter, std::size_t limit) {
  std::vector<ForensicDetection> matches;
  matches.reserve(rows.size());
  for (const ForensicDetectionRow& row : rows) {
    double score = cosineSimilarity512(query, DecodeForensicEmbedding(row.embedding));
    if (!colorFilter.empty() && colorFilter == row.dominantColor) score = std::min(1.0, score + Bonus);
    if (!typeFilter.empty() && typeFilter == row.objectType) score = std::min(1.0, score + Bonus);
    matches.push_back(ForensicDetection{row.id, row.camera, row.clipName, row.occurredAt, row.objectType,
                                        row.dominantColor, row.confidence, std::round(score * 1000) / 1000,
                                        decodeTrajectory(row.trajectoryJson), row.thumbnailUrl});
  }
  std::stable_sort(matches.begin(), matches.end(), [](const ForensicDetection& a, const ForensicDetection& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.occurredAt > b.occurredAt;
  });
  if (matches.size() > limit) matches.resize(limit);
  return matches;
}

http::Handler semanticSearchHandler(Accounts accounts) {
  return [accounts = std::move(accounts)](http::ResponseWriter& w, http::Request& r) {
    auto role = requireRole(accounts, w, r, {RoleInvestigator, RoleAdmin});
    if (!role.allowed) return;
    // Has to come before readAll, which is what the limit applies to.
    r.limitBody(static_cast<std::int64_t>(MaxSemanticSearchBody));
    auto body = r.readAll();
    auto req = body ? ParseSemanticSearchBody(*body) : std::nullopt;
    if (!req) return http::WriteError(w, 400, "Invalid search request");

    std::string typeFilter = lowerTrimmed(req->objectType), colorFilter = lowerTrimmed(req->color);
    ForensicVector query{};
    // With a picture the words do not shape the vector; they only reach the audit entry, and the
    // type filter stays as sent.
    const bool hasImage = !text::Trim(req->imageBase64).empty();
    if (hasImage) {
      auto bytes = ReferenceImageBytes(req->imageBase64);
      if (!bytes) return http::WriteError(w, 400, "Invalid reference image encoding");
      auto image = computeImageEmbeddingAndColor(*bytes);
      if (!image) return http::WriteError(w, 400, "Could not decode reference image (JPEG/PNG supported)");
      query = image->vector;
      // The picture's colour then narrows the rows in the store as well. A sent "all" is not
      // empty, so it keeps the search open to other colours.
      if (colorFilter.empty()) colorFilter = image->dominantColor;
    } else {
      // The explicit filters go in and come back unchanged, or filled from the words where they
      // were empty.
      TextQueryVector text = buildTextQueryVector(req->query, typeFilter, colorFilter);
      query = text.vector;
      typeFilter = std::move(text.detectedType);
      colorFilter = std::move(text.detectedColor);
    }

    auto store = accounts.vault->open();
    if (!store) return http::WriteError(w, 500, "Forensic database unavailable");
    ForensicDetectionFilter filter;
    if (std::string camera(text::Trim(req->camera)); filters(camera)) filter.camera = camera;
    filter.from = text::Trim(req->from);
    filter.to = text::Trim(req->to);
    if (filters(typeFilter)) filter.objectType = typeFilter;
    if (filters(colorFilter)) filter.dominantColor = colorFilter;
    // Ranking sees only these rows, so a better match beyond the cap is not found.
    filter.limit = SemanticSearchCandidates;
    auto rows = (*store)->forensicDetections(filter);
    if (!rows) {
      if (rows.error().is(VaultRowFailed)) return http::WriteError(w, 500, "Failed reading detection");
      return http::WriteError(w, 500, "Search query failed");
    }

    std::vector<ForensicDetection> matches =
        RankForensicDetections(*rows, query, colorFilter, typeFilter, std::size_t(searchLimit(req->limit)));
    const AuditDetails details = {{"query", req->query},
                                  {"hasImage", hasImage},
                                  {"objectType", typeFilter},
                                  {"color", colorFilter},
                                  {"matchCount", std::int64_t(matches.size())}};
    (void)recordAuditEvent(*accounts.vault, role.caller.username, role.caller.role, "semantic_search", req->camera, details);

    const std::size_t count = matches.size();
    http::WriteJson(w, 200,
                    json::Object()
                        .always("matches", matches)
                        .always("parsedColor", colorFilter)
                        .always("parsedType", typeFilter)
                        .always("totalScanned", count)
                        .line());
  };
}

}  // namespace vorn::backend
