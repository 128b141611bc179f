/*
 * Decides what a valid Guard rule is, when its schedule is active and whether points and boxes lie
 * in its zone, and turns rules and zones to and from JSON. valid() and cycle read the clock texts
 * through the same parser, so a time accepted by one is understood by the other. The geometry
 * works in fractions of the picture, and a polygon of 3 or more points takes the place of the
 * zone's rectangle. Results depend only on the arguments and the object itself.
 */
#include "backend/guard/guard_rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "backend/cameras/camera_inventory.hpp"
#include "backend/core/local_admin.hpp"
#include "text/utf8.hpp"

namespace vorn::backend {
namespace {

constexpr std::size_t MaxNameBytes = 80;

// One code point at `i` and its length; a byte that is not valid UTF-8 reads as U+FFFD.
unsigned runeAt(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned rune = static_cast<unsigned char>(s[i]);
  len = 1;
  if (rune < 0x80) return rune;
  len = text::Utf8Length(s, i, rune);
  if (len == 0) {
    // A length of 1 for a bad byte keeps the loops in guardTrimName moving forward.
    len = 1;
    return 0xFFFD;
  }
  return rune;
}

bool unicodeSpace(unsigned r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool validName(std::string_view name) {
  // The limit is in bytes of the untrimmed name: 40 two-byte letters fill it, and surrounding
  // spaces count.
  return !guardTrimName(name).empty() && name.size() <= MaxNameBytes && !loginHasControl(name);
}

// Comparisons with a NaN are false, so every bound written as "must hold" refuses it.
bool validZone(const guardZone& z) {
  // The small excess over 1 allows for rounding when fractions are added: an end at 1.0000005
  // passes, 1.00001 does not.
  return z.x >= 0 && z.y >= 0 && z.w >= 0.05 && z.h >= 0.05 && z.x + z.w <= 1.000001 && z.y + z.h <= 1.000001;
}

bool between(int v, int lo, int hi) { return v >= lo && v <= hi; }

bool validDays(const std::vector<int>& days) {
  std::array<bool, 7> seen{};
  for (int d : days) {
    // The range is tested before seen[d] is read, which keeps the index inside the array; a
    // repeated day is refused.
    if (d < 0 || d > 6 || seen[d]) return false;
    seen[d] = true;
  }
  return true;
}

}  // namespace

const patterns::Pattern& guardID() {
  static const patterns::Pattern p("^[A-Z2-7]{26}$");
  return p;
}

json::Object guardPoint::toJson() const { return json::Object().always("x", x).always("y", y); }
void guardPoint::fromJson(json::Fields& f) { f.get("x", x).get("y", y); }

json::Object guardZone::toJson() const {
  return json::Object().always("x", x).always("y", y).always("w", w).always("h", h).whenNotEmpty("points", points);
}
void guardZone::fromJson(json::Fields& f) { f.get("x", x).get("y", y).get("w", w).get("h", h).get("points", points); }

json::Object guardRule::toJson() const {
  return json::Object()
      .always("id", id)
      .always("camera", camera)
      .always("name", name)
      .always("enabled", enabled)
      .always("mode", mode)
      .always("zone", zone)
      .always("start", start)
      .always("end", end)
      .always("days", days)
      .always("threshold", threshold)
      .always("confirmSeconds", confirmSeconds)
      .always("cooldownSeconds", cooldownSeconds)
      .whenNotEmpty("targetClasses", targetClasses)
      .whenNotEmpty("retentionDays", retentionDays);
}

void guardRule::fromJson(json::Fields& f) {
  f.get("id", id)
      .get("camera", camera)
      .get("name", name)
      .get("enabled", enabled)
      .get("mode", mode)
      .get("zone", zone)
      .get("start", start)
      .get("end", end)
      .get("days", days)
      .get("threshold", threshold)
      .get("confirmSeconds", confirmSeconds)
      .get("cooldownSeconds", cooldownSeconds)
      .get("targetClasses", targetClasses)
      .get("retentionDays", retentionDays);
}

std::string guardTrimName(std::string_view name) {
  std::size_t begin = 0, end = name.size(), len = 0;
  while (begin < end && unicodeSpace(runeAt(name, begin, len))) begin += len;
  // Walk forward to find where the trailing run of spaces starts.
  std::size_t lastKept = begin;
  for (std::size_t i = begin; i < end; i += len)
    if (!unicodeSpace(runeAt(name, i, len))) lastKept = i + len;
  // For "a b" followed by two spaces lastKept is 3, so the inner space stays and the trailing ones
  // go.
  return std::string(name.substr(begin, lastKept - begin));
}

int guardClockMinutes(std::string_view t) {
  const std::size_t colon = t.find(':');
  if (colon != 1 && colon != 2) return -1;
  // Exactly two digits follow the colon: "7:05" and "07:05" both give 425, while "7:5" and "24:00"
  // give -1.
  if (t.size() != colon + 3) return -1;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < t.size(); ++i)
    if (i != colon && !digit(t[i])) return -1;
  const int hour = colon == 1 ? t[0] - '0' : (t[0] - '0') * 10 + (t[1] - '0');
  const int minute = (t[colon + 1] - '0') * 10 + (t[colon + 2] - '0');
  if (hour > 23 || minute > 59) return -1;
  return hour * 60 + minute;
}

bool guardRule::valid() const {
  // The id is not looked at, as saveRule sets it after this check. Equal start and end times pass;
  // cycle reads them as the whole day.
  return recordingCamera().matches(camera) && validName(name) && (mode == "motion" || mode == "object") &&
         validZone(zone) && between(threshold, 5, 80) && between(confirmSeconds, 2, 30) &&
         between(cooldownSeconds, 30, 3600) && !days.empty() && days.size() <= 7 && guardClockMinutes(start) >= 0 &&
         guardClockMinutes(end) >= 0 && validDays(days);
}

// Returns the date on which the active period began, or an empty string outside the schedule. For
// 22:00 to 06:00 with Friday listed, 02:00 on Saturday is minute 120, below 360, so the day moves
// back to Friday and matches. 23:00 on Friday gives the same date, and 12:00 gives nothing.
std::string guardRule::cycle(std::chrono::local_time<std::chrono::seconds> t) const {
  using std::chrono::floor, std::chrono::local_days, std::chrono::minutes, std::chrono::year_month_day;
  if (!enabled) return {};
  const int a = guardClockMinutes(start), b = guardClockMinutes(end);
  if (a < 0 || b < 0) return {};
  local_days d = floor<std::chrono::days>(t);
  const int m = static_cast<int>(std::chrono::duration_cast<minutes>(t - d).count());
  if (a < b) {
    // The end minute is already outside: 08:00 to 09:00 covers minutes 480 to 539.
    if (m < a || m >= b) return {};
  } else if (b < a) {
    if (m < b) {
      d -= std::chrono::days(1);
    } else if (m < a) {
      return {};
    }
  }
  // Taken after the step back, so `days` names the day on which a period starts, with Sunday as 0.
  const int weekday = static_cast<int>(std::chrono::weekday(d).c_encoding());
  if (std::find(days.begin(), days.end(), weekday) == days.end()) return {};
  const year_month_day ymd(d);
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return out;
}

bool pointInPolygon(const std::vector<guardPoint>& points, double x, double y) {
  if (points.size() < 3) return false;
  bool inside = false;
  for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
    const guardPoint& pi = points[i];
    const guardPoint& pj = points[j];
    // Each edge that crosses the point's horizontal line to its right flips the result, so an odd
    // number of crossings means inside. The comparison of heights is half-open: a line passing
    // through a vertex between a rising pair of edges counts once, and level edges are skipped
    // before the division.
    if ((pi.y > y) != (pj.y > y) && x < (pj.x - pi.x) * (y - pi.y) / (pj.y - pi.y + 1e-12) + pi.x) inside = !inside;
  }
  return inside;
}

bool pointInZone(const guardZone& zone, double x, double y) {
  if (zone.points.size() >= 3) return pointInPolygon(zone.points, x, y);
  return x >= zone.x && x <= zone.x + zone.w && y >= zone.y && y <= zone.y + zone.h;
}

bool bboxIntersectsZone(const guardBox& b, const guardZone& zone) {
  const double cx = (b.x1 + b.x2) / 2, cy = (b.y1 + b.y2) / 2;
  const std::array<guardPoint, 6> probes = {
      guardPoint{cx, cy}, guardPoint{cx, b.y2}, guardPoint{b.x1, b.y1},
      guardPoint{b.x2, b.y1}, guardPoint{b.x1, b.y2}, guardPoint{b.x2, b.y2},
  };
  for (const guardPoint& p : probes)
    if (pointInZone(zone, p.x, p.y)) return true;
  // A polygon is judged by the six probes alone; the overlap test below is for rectangles.
  if (zone.points.size() >= 3) return false;
  const double ix1 = std::max(b.x1, zone.x), iy1 = std::max(b.y1, zone.y);
  const double ix2 = std::min(b.x2, zone.x + zone.w), iy2 = std::min(b.y2, zone.y + zone.h);
  if (!(ix1 < ix2 && iy1 < iy2)) return false;
  const double boxArea = (b.x2 - b.x1) * (b.y2 - b.y1);
  // Catches a rectangle lying between the probes: for a box covering the whole picture and a zone
  // at x 0.6, y 0.1, 0.3 wide and 0.6 high, the overlap is 0.18 of the box and counts; at 0.4 high
  // it is 0.12 and does not.
  return (ix2 - ix1) * (iy2 - iy1) / std::max(1e-6, boxArea) >= 0.15;
}

}  // namespace vorn::backend
