#pragma once
// One Guard area: the camera it watches, the zone inside the frame, the weekly schedule and
// its sensitivity; the checks a rule must pass before it is stored, the schedule cycle it is
// in at a moment, and the hit tests of points and detection boxes against its zone.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "json/object.hpp"
#include "patterns/pattern.hpp"

namespace vorn::backend {

// "^[A-Z2-7]{26}$": the identifiers the appliance makes for rules, masks and incidents.
const patterns::Pattern& guardID();

struct guardPoint {
  double x = 0;
  double y = 0;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

// Fractions of the frame, origin top-left, y downwards. With 3 or more points the polygon
// replaces the rectangle in every hit test.
struct guardZone {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  std::vector<guardPoint> points;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct guardRule {
  std::string id;
  std::string camera;
  std::string name;
  bool enabled = false;
  std::string mode;  // "motion" or "object"
  guardZone zone;
  std::string start;
  std::string end;
  std::vector<int> days;  // weekdays on which a window starts, 0 = Sunday
  int threshold = 0;
  int confirmSeconds = 0;
  int cooldownSeconds = 0;
  std::vector<std::string> targetClasses;
  int retentionDays = 0;

  json::Object toJson() const;
  void fromJson(json::Fields& f);

  // Every check a rule must pass to be stored.
  bool valid() const;
  // The id of the schedule window that holds the local time `t` (the date the window began,
  // "2026-03-02"), or "" when the rule is not active then.
  std::string cycle(std::chrono::local_time<std::chrono::seconds> t) const;
};

// The name as stored: white space (Unicode's too) trimmed from both ends.
std::string guardTrimName(std::string_view name);
// Minutes of the day of "7:05" or "07:05"; -1 for anything else.
int guardClockMinutes(std::string_view text);

// Detection box corners in frame fractions.
struct guardBox {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
};

// Even-odd ray test; false for fewer than 3 points.
bool pointInPolygon(const std::vector<guardPoint>& points, double x, double y);
// The polygon with 3 or more points, else the rectangle with both ends included.
bool pointInZone(const guardZone& zone, double x, double y);
// True when the box's centre, bottom centre or a corner lies in the zone; for a rectangle
// zone also when their overlap covers at least 15 % of the box.
bool bboxIntersectsZone(const guardBox& box, const guardZone& zone);

}  // namespace vorn::backend
