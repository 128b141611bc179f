/*
 * Checks the rules of Guard that need no files or server: which settings are valid, how names are
 * trimmed, when a schedule is active, and whether points and detection boxes fall in a zone. The
 * validity and schedule tests start from one good rule and change a field or two, so a different
 * result can be traced to that change. Schedule tests pass in local times directly and do not
 * depend on the machine's clock or time zone.
 */
#include "backend/guard/guard_rules.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vorn::backend {
namespace {

using namespace std::chrono;

// Has to stay valid as it is: the refusal cases prove something only if the rule passes without
// their change. Its window runs across midnight, which the first schedule test relies on.
guardRule goodRule() {
  guardRule r;
  r.camera = "front-door";
  r.name = "Safe";
  r.enabled = true;
  r.mode = "object";
  r.zone = {0.1, 0.1, 0.8, 0.8, {}};
  r.start = "23:00";
  r.end = "07:00";
  r.days = {0, 1, 2, 3, 4, 5, 6};
  r.threshold = 20;
  r.confirmSeconds = 5;
  r.cooldownSeconds = 60;
  return r;
}

TEST(GuardRule, Checks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    // A plain function pointer takes lambdas without captures only, so NaN is handed in as a
    // parameter.
    void (*change)(guardRule&, double);
    // NaN compares false with any number, so a check for "below 0 or above 1" alone would let it
    // through. The name "a\xC2\x85" "b" is written in two pieces because the hex escape would
    // otherwise take the b as a further digit. Two polygon points may lie outside the picture, as
    // the rectangle is used in their place.
    bool valid;
  } cases[] = {
      {"as made", [](guardRule&, double) {}, true},
      {"camera upper case", [](guardRule& r, double) { r.camera = "Front"; }, false},
      {"camera of 49 bytes", [](guardRule& r, double) { r.camera = std::string(49, 'a'); }, false},
      {"camera of 48 bytes", [](guardRule& r, double) { r.camera = std::string(48, 'a'); }, true},
      {"blank name", [](guardRule& r, double) { r.name = "  \t "; }, false},
      {"80 bytes trimming to 78", [](guardRule& r, double) { r.name = " " + std::string(78, 'n') + " "; }, true},
      {"81 bytes trimming shorter", [](guardRule& r, double) { r.name = "  " + std::string(77, 'n') + "  "; }, false},
      {"tab inside the name", [](guardRule& r, double) { r.name = "a\tb"; }, false},
      {"C1 control in the name", [](guardRule& r, double) { r.name = "a\xC2\x85" "b"; }, false},
      {"accented name", [](guardRule& r, double) { r.name = "Caf\xC3\xA9"; }, true},
      {"mode unknown", [](guardRule& r, double) { r.mode = "Motion"; }, false},
      {"mode motion", [](guardRule& r, double) { r.mode = "motion"; }, true},
      {"w 0.049", [](guardRule& r, double) { r.zone.w = 0.049; }, false},
      {"x 0.5 w 0.5000005", [](guardRule& r, double) { r.zone.x = 0.5, r.zone.w = 0.5000005; }, true},
      {"x + w past 1", [](guardRule& r, double) { r.zone.x = 0.5, r.zone.w = 0.51; }, false},
      {"x below 0", [](guardRule& r, double) { r.zone.x = -0.01; }, false},
      {"y past the frame", [](guardRule& r, double) { r.zone.y = 1.2; }, false},
      {"x NaN", [](guardRule& r, double n) { r.zone.x = n; }, false},
      {"h NaN", [](guardRule& r, double n) { r.zone.h = n; }, false},
      {"w infinite", [](guardRule& r, double) { r.zone.w = INFINITY; }, false},
      {"two polygon points (rectangle used)", [](guardRule& r, double) { r.zone.points = {{0, 0}, {2, 2}}; }, true},
      {"threshold 4", [](guardRule& r, double) { r.threshold = 4; }, false},
      {"threshold 80", [](guardRule& r, double) { r.threshold = 80; }, true},
      {"confirm 31", [](guardRule& r, double) { r.confirmSeconds = 31; }, false},
      {"cooldown 29", [](guardRule& r, double) { r.cooldownSeconds = 29; }, false},
      {"cooldown 3600", [](guardRule& r, double) { r.cooldownSeconds = 3600; }, true},
      {"days []", [](guardRule& r, double) { r.days = {}; }, false},
      {"days [7]", [](guardRule& r, double) { r.days = {7}; }, false},
      {"days [-1]", [](guardRule& r, double) { r.days = {-1}; }, false},
      {"days [1,1]", [](guardRule& r, double) { r.days = {1, 1}; }, false},
      {"eight days", [](guardRule& r, double) { r.days = {0, 1, 2, 3, 4, 5, 6, 0}; }, false},
      {"start 7:05", [](guardRule& r, double) { r.start = "7:05"; }, true},
      {"start 07:5", [](guardRule& r, double) { r.start = "07:5"; }, false},
      {"start 24:00", [](guardRule& r, double) { r.start = "24:00"; }, false},
      {"end 23:60", [](guardRule& r, double) { r.end = "23:60"; }, false},
      {"end 007:00", [](guardRule& r, double) { r.end = "007:00"; }, false},
      {"end with seconds", [](guardRule& r, double) { r.end = "07:00:00"; }, false},
      {"end with a space", [](guardRule& r, double) { r.end = "07:00 "; }, false},
      {"end signed", [](guardRule& r, double) { r.end = "+7:00"; }, false},
  };
  for (const Case& c : cases) {
    guardRule r = goodRule();
    c.change(r, nan);
    EXPECT_EQ(r.valid(), c.valid) << c.what;
  }
}

TEST(GuardRule, NamesAreTrimmedOfUnicodeSpace) {
  // The bytes C2 A0 are a no-break space and E3 80 80 an ideographic space. A trim that knows just
  // ASCII would leave both.
  EXPECT_EQ(guardTrimName(" \xC2\xA0Gate\xE3\x80\x80\n"), "Gate");
  EXPECT_EQ(guardTrimName("Back yard"), "Back yard");
  // FF is not valid UTF-8. It is kept as it is and does not stop the space after it from being
  // trimmed.
  EXPECT_EQ(guardTrimName("\xFF "), "\xFF");
}

local_time<seconds> at(int y, unsigned m, unsigned d, int hour, int minute, int second = 0) {
  return local_days{year{y} / month{m} / day{d}} + hours{hour} + minutes{minute} + seconds{second};
}

TEST(GuardRule, ScheduleWindowAcrossMidnight) {
  // 2026-03-02 is a Monday.
  ASSERT_EQ(weekday(local_days{year{2026} / March / 2}), Monday);
  guardRule r = goodRule();
  // Days count from Sunday as 0, so 1 is Monday.
  r.days = {1};
  EXPECT_EQ(r.cycle(at(2026, 3, 2, 23, 30)), "2026-03-02");
  EXPECT_EQ(r.cycle(at(2026, 3, 2, 23, 0)), "2026-03-02");
  // Tuesday morning belongs to the window that opened on Monday: the day looked up in the list,
  // and the date returned, are those of the start.
  EXPECT_EQ(r.cycle(at(2026, 3, 3, 6, 59, 59)), "2026-03-02") << "seconds are ignored";
  // The start minute is part of the window and the end minute is not. Outside the window the
  // result is an empty string.
  EXPECT_EQ(r.cycle(at(2026, 3, 3, 7, 0)), "");
  EXPECT_EQ(r.cycle(at(2026, 3, 2, 22, 59)), "");
  EXPECT_EQ(r.cycle(at(2026, 3, 3, 23, 30)), "") << "Tuesday is not listed";
  r.days = {1, 2};
  EXPECT_EQ(r.cycle(at(2026, 3, 3, 23, 30)), "2026-03-03");
  // Saturday night runs into Sunday and into the next month and year.
  r.days = {4, 6};
  EXPECT_EQ(r.cycle(at(2027, 1, 1, 3, 0)), "2026-12-31") << "2026-12-31 is a Thursday";
  EXPECT_EQ(r.cycle(at(2026, 3, 1, 3, 0)), "2026-02-28");
  // The same time matched a moment ago, so the empty result is due to the switch alone.
  r.enabled = false;
  EXPECT_EQ(r.cycle(at(2026, 3, 1, 3, 0)), "");
}

TEST(GuardRule, ScheduleWindowWithinADayAndAllDay) {
  guardRule r = goodRule();
  // With a single hour digit the times must be compared as numbers. As text "8:00" sorts after
  // "17:30", and the window would seem to cross midnight.
  r.start = "8:00";
  r.end = "17:30";
  r.days = {1, 3, 5};
  EXPECT_EQ(r.cycle(at(2026, 3, 2, 7, 59)), "");
  EXPECT_EQ(r.cycle(at(2026, 3, 2, 8, 0)), "2026-03-02");
  EXPECT_EQ(r.cycle(at(2026, 3, 2, 17, 29)), "2026-03-02");
  EXPECT_EQ(r.cycle(at(2026, 3, 2, 17, 30)), "");
  EXPECT_EQ(r.cycle(at(2026, 3, 3, 12, 0)), "") << "Tuesday";
  EXPECT_EQ(r.cycle(at(2026, 3, 4, 12, 0)), "2026-03-04") << "Wednesday";
  // Equal start and end mean the whole calendar day, not an empty window. The cycle changes at
  // midnight, so Saturday 00:00 is already outside.
  r.start = r.end = "12:00";
  EXPECT_EQ(r.cycle(at(2026, 3, 6, 0, 0)), "2026-03-06") << "Friday, all day";
  EXPECT_EQ(r.cycle(at(2026, 3, 6, 23, 59)), "2026-03-06");
  EXPECT_EQ(r.cycle(at(2026, 3, 7, 0, 0)), "") << "Saturday";
}

TEST(GuardZone, PolygonAndRectangleTests) {
  const std::vector<guardPoint> triangle = {{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.9}};
  EXPECT_TRUE(pointInPolygon(triangle, 0.5, 0.3));
  // The point lies within the triangle's bounds, but at y = 0.8 the triangle spans just x = 0.45
  // to 0.55.
  EXPECT_FALSE(pointInPolygon(triangle, 0.15, 0.8));
  EXPECT_FALSE(pointInPolygon({{0, 0}, {1, 1}}, 0.5, 0.5)) << "two points are no polygon";

  // The rectangle covers 0.2 to 0.6 both ways. Its two points would be no area at all, so they are
  // ignored.
  guardZone rect{0.2, 0.2, 0.4, 0.4, {{0, 0}, {1, 1}}};
  EXPECT_TRUE(pointInZone(rect, 0.2, 0.6)) << "both ends included; two points fall back to the rectangle";
  EXPECT_FALSE(pointInZone(rect, 0.61, 0.3));
  guardZone poly{0, 0, 1, 1, triangle};
  EXPECT_FALSE(pointInZone(poly, 0.15, 0.8)) << "the polygon replaces the rectangle";
  EXPECT_TRUE(pointInZone(poly, 0.5, 0.5));
}

TEST(GuardZone, DetectionBoxes) {
  // Boxes are given as left, top, right and bottom, zones as x, y, width and height. This zone
  // covers 0.45 to 0.55 both ways.
  const guardZone small{0.45, 0.45, 0.1, 0.1, {}};
  EXPECT_FALSE(bboxIntersectsZone({0.0, 0.0, 0.9, 0.44}, small)) << "apart";
  EXPECT_TRUE(bboxIntersectsZone({0.0, 0.0, 0.9, 0.45}, small)) << "bottom centre on the zone's corner";
  EXPECT_TRUE(bboxIntersectsZone({0.4, 0.4, 0.6, 0.58}, small)) << "centre inside";
  // Boxes covering the whole zone with none of their test points in it: the zone's share decides.
  EXPECT_TRUE(bboxIntersectsZone({0.42, 0.42, 0.8, 0.58}, small)) << "zone is 16 % of the box";
  EXPECT_FALSE(bboxIntersectsZone({0.40, 0.40, 0.9, 0.6}, small)) << "zone is 10 % of the box";

  const guardZone band{0.5, 0.5, 0.2, 0.2, {}};
  // The overlap is 0.2 x 0.05 = 0.01 of a box of 0.8 x 0.05 = 0.04. In the next case it is 0.2 x
  // 0.15 = 0.03 of 0.28, which is not enough.
  EXPECT_TRUE(bboxIntersectsZone({0.0, 0.55, 0.8, 0.6}, band)) << "overlap 25 % of the box";
  EXPECT_FALSE(bboxIntersectsZone({0.0, 0.55, 0.8, 0.9}, band)) << "overlap 11 % of the box";
  // The same square as the band, now given as a polygon, so the different answer for the same box
  // comes from the kind of zone.
  const guardZone polygon{0.5, 0.5, 0.2, 0.2, {{0.5, 0.5}, {0.7, 0.5}, {0.7, 0.7}, {0.5, 0.7}}};
  EXPECT_FALSE(bboxIntersectsZone({0.0, 0.55, 0.8, 0.6}, polygon)) << "a polygon zone never uses the overlap";
  // The centre (0.725, 0.725) and the bottom centre (0.725, 0.9) are both outside, so the corner
  // at (0.55, 0.55) decides.
  EXPECT_TRUE(bboxIntersectsZone({0.55, 0.55, 0.9, 0.9}, polygon)) << "corner inside the polygon";
}

}  // namespace
}  // namespace vorn::backend
