/*
 * Turns status records into JSON and back, and on the way in refuses what is not a complete
 * record. Reading takes a bounded prefix of the file, parses one JSON value from it and fills the
 * struct leniently, then checks the time and the result word, so a caller gets a whole record or
 * nothing. Writing makes none of these checks.
 */
#include "updates/update_status.hpp"

#include <array>
#include <algorithm>

#include "files/read_file.hpp"
#include "json/read.hpp"

namespace vorn::updates {
namespace {

// Limits both the file read and the parser. A record whose JSON value runs past it is cut in the
// middle and then does not decode.
constexpr std::size_t MaxStatusBytes = 8192;

constexpr std::array<std::string_view, 8> AcceptedResults = {
    "failed", "rejected", "verified", "installed", "up-to-date", "rolled-back", "recovery-failed", "interrupted-rollback"};

}  // namespace

void StagedRelease::fromJson(json::Fields& f) {
  f.get("component", component)
      .get("channel", channel)
      .get("sequence", sequence)
      .get("size", size)
      .get("source", source)
      .get("sha256", sha256);
}

json::Object StagedRelease::toJson() const {
  return json::Object()
      .always("component", component)
      .always("channel", channel)
      .always("sequence", sequence)
      .always("size", size)
      .whenNotEmpty("source", source)
      .whenNotEmpty("sha256", sha256);
}

json::Object UpdateStatus::toJson() const {
  return json::Object()
      .always("result", result)
      .always("at", timefmt::FormatRFC3339Nano(at.time, at.offset))
      .whenNotEmpty("releases", releases);
}

bool AcceptedUpdateResult(std::string_view result) {
  return std::find(AcceptedResults.begin(), AcceptedResults.end(), result) != AcceptedResults.end();
}

std::optional<UpdateStatus> ReadUpdateStatus(const std::string& path) {
  auto text = files::ReadFilePrefix(path, MaxStatusBytes);
  if (!text) return std::nullopt;
  return DecodeUpdateStatus(*text);
}

std::optional<UpdateStatus> DecodeUpdateStatus(std::string_view text) {
  auto doc = json::ParseFirst(text, MaxStatusBytes);
  if (!doc) return std::nullopt;
  UpdateStatus s;
  // Optional, so that an absent key can still be told apart after the lenient read.
  std::optional<std::string> at;
  json::Fields f(*doc, json::Mode::Lenient);
  f.get("result", s.result).get("at", at).get("releases", s.releases);
  if (!f.finish() || !at) return std::nullopt;
  auto t = timefmt::ParseRFC3339Zoned(*at);
  if (!t || timefmt::IsZero(t->time)) return std::nullopt;
  s.at = *t;
  // Also catches a record without "result": the string is then still empty, and the list holds no
  // empty entry.
  if (!AcceptedUpdateResult(s.result)) return std::nullopt;
  return s;
}

}  // namespace vorn::updates
