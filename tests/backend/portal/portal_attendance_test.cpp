#include "backend/portal/portal_attendance.hpp"

#include <string>

#include <gtest/gtest.h>

#include "backend/portal/portal_industrial.hpp"
#include "portal_overview_fixture.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

using portaltest::PortalDashboard;

// Late in the evening of 2 March in UTC: already 3 March east of it.
const auto Evening = *timefmt::ParseRFC3339("2026-03-02T23:30:00Z");

std::string attendanceRow(const std::string& id, const std::string& status, const std::string& checkOut,
                          const std::string& date, const std::string& snapshot = "") {
  return "INSERT INTO attendance_logs VALUES ('" + id + "', 'P-" + id + "', 'Person " + id + "', 'student', '7B', 'gate', "
         "'2026-03-02T08:00:00Z', '" + checkOut + "', '" + status + "', " + (id == "A" ? "1" : "0") + ", '" + snapshot +
         "', '" + date + "');";
}

TEST(AttendanceRoutes, CountsTheDaysRowsFromTheStore) {
  PortalDashboard d(portaltest::LinkOn, false, Evening);
  EXPECT_EQ(d.get("/api/attendance/logs").body,
            R"({"enabled":true,"lateCount":0,"logs":[],"presentCount":0,"queuedSync":0,"todayDate":"2026-03-02"})"
            "\n");
  d.exec(attendanceRow("A", "PRESENT", "2026-03-02T15:00:00Z", "2026-03-02", "/9j/") +
         attendanceRow("B", "LATE", "2026-03-02T17:00:00Z", "2026-03-02") +
         attendanceRow("C", "late", "2026-03-02T16:00:00Z", "2026-03-02") +
         attendanceRow("D", "LATE", "2026-03-03T09:00:00Z", "2026-03-03") +
         "INSERT INTO pendrix_event_queue (id, event_type, payload_json, next_retry_at, created_at) "
         "VALUES ('Q', 'x', '{}', 0, '2026-03-02T00:00:00Z');");

  // Without a date: today in UTC. Newest check-out first; "late" in lower case is present.
  json::Value v = d.getJson("/api/attendance/logs");
  EXPECT_EQ(v["todayDate"], "2026-03-02");
  EXPECT_EQ(v["presentCount"], 2);
  EXPECT_EQ(v["lateCount"], 1);
  EXPECT_EQ(v["queuedSync"], 1);
  ASSERT_EQ(v["logs"].size(), 3u);
  EXPECT_EQ(v["logs"][0]["id"], "B");
  EXPECT_EQ(v["logs"][1]["id"], "C");
  EXPECT_EQ(v["logs"][2].dump(),
            R"({"id":"A","personId":"P-A","personName":"Person A","role":"student","departmentOrClass":"7B","cameraName":"gate",)"
            R"("checkInAt":"2026-03-02T08:00:00Z","checkOutAt":"2026-03-02T15:00:00Z","status":"PRESENT","syncedToPendrix":true,)"
            R"("snapshotBase64":"/9j/","date":"2026-03-02"})");
  EXPECT_FALSE(v["logs"][0].contains("snapshotBase64"));

  // A date given (blanks trimmed) is compared as text; one naming no day just finds nothing.
  v = d.getJson("/api/attendance/logs?date=%202026-03-03%20");
  EXPECT_EQ(v["todayDate"], "2026-03-03");
  EXPECT_EQ(v["lateCount"], 1);
  v = d.getJson("/api/attendance/logs?date=2026-02-31");
  EXPECT_EQ(v["todayDate"], "2026-02-31");
  EXPECT_EQ(v["logs"].size(), 0u);
  EXPECT_EQ(v["presentCount"], 0);
}

TEST(AttendanceRoutes, ModuleSwitch) {
  struct switchCase {
    std::string settings;
    bool attendance, industrial;
  };
  for (const switchCase& c : std::vector<switchCase>{
           {"", false, false},
           {R"({"enabled": false, "enabledModules": [" Attendance"]})", false, false},
           {R"({"enabled": false, "enabledModules": ["ATTENDANCE"]})", true, false},
           {R"({"enabled": false, "enabledModules": ["industrial_PPE", "hospitality_dining"]})", false, true},
           {R"({"enabled": true})", true, true},
       }) {
    SCOPED_TRACE(c.settings);
    PortalDashboard d(c.settings);
    EXPECT_EQ(d.getJson("/api/attendance/logs")["enabled"], c.attendance);
    EXPECT_EQ(d.getJson("/api/industrial/logs")["enabled"], c.industrial);
  }
}

TEST(IndustrialRoutes, ScoreFollowsTheNewestLogs) {
  struct scoreCase {
    int rows, score, listed;
  };
  for (const scoreCase& c : std::vector<scoreCase>{{0, 100, 0}, {1, 98, 1}, {10, 80, 10}, {25, 50, 25}, {30, 50, 30}, {250, 50, 200}}) {
    SCOPED_TRACE(c.rows);
    PortalDashboard d;
    d.getJson("/api/industrial/logs");  // makes the table
    std::string sql = "BEGIN;";
    for (int i = 0; i < c.rows; i++) {
      char at[32];
      std::snprintf(at, sizeof at, "2026-03-%02dT%02d:%02d:00Z", 1 + i / 100, (i / 60) % 24, i % 60);
      sql += "INSERT INTO industrial_ppe_logs VALUES ('L" + std::to_string(i) + "', 'line', 'Welding', 'Night', " +
             (i == 0 ? std::string("'not json'") : std::string("'[\"helmet\",\"gloves\"]'")) + ", 0, '', '" + at + "');";
    }
    d.exec(sql + "COMMIT;");
    const json::Value v = d.getJson("/api/industrial/logs");
    EXPECT_EQ(v["complianceScore"], c.score);
    EXPECT_EQ(v["violationsToday"], c.listed);
    ASSERT_EQ(v["logs"].size(), std::size_t(c.listed));
    if (c.rows == 0) continue;
    EXPECT_EQ(v["logs"][0]["id"], "L" + std::to_string(c.rows - 1));
    if (c.rows <= 200) EXPECT_TRUE(v["logs"][c.rows - 1]["violations"].is_null()) << "the log that is not JSON";
    if (c.rows == 10)
      EXPECT_EQ(v["logs"][0].dump(),
                R"({"id":"L9","cameraName":"line","zoneName":"Welding","shiftName":"Night","violations":["helmet","gloves"],)"
                R"("syncedToPendrix":false,"occurredAt":"2026-03-01T00:09:00Z"})");
  }
}

}  // namespace
}  // namespace vorn::backend
