#pragma once
// The attendance dashboard of the portal link: check-ins and check-outs of recognised people
// at a gate camera, kept in `attendance_logs` of the link's store by a recogniser outside
// this program, read here with the day's present and late counts.
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"

namespace SQLite {
class Database;
}

namespace vorn::backend {

class pendrixLink;

struct AttendanceLogEntry {
  std::string id, personId, personName, role, departmentOrClass, cameraName, checkInAt, checkOutAt, status;
  bool syncedToPendrix = false;
  std::string snapshotBase64;  // left out when empty
  std::string date;            // YYYY-MM-DD
  json::Object toJson() const;
};

struct AttendanceDay {
  std::vector<AttendanceLogEntry> logs;
  int presentCount = 0;
  int lateCount = 0;
};

// The table, created when missing; errors ignored.
void ensureAttendanceTable(SQLite::Database& db);
void ensureAttendanceTable(pendrixLink& link);

// The newest 200 entries of `date` (compared as text) by check-out, newest first, with their
// counts: status exactly "LATE" is late, any other is present. A failed query gives none.
AttendanceDay readAttendanceDay(SQLite::Database& db, std::string_view date);

// GET /api/attendance/logs?date=: the day given, else today in UTC.
http::Handler attendanceLogsHandler(pendrixLink& link);

}  // namespace vorn::backend
