/*
 * Answers one day of attendance from the link's SQLite store. The handler settles the date, opens
 * the store, creates the table when missing and only then reads, so a new store gives an empty day
 * instead of a failed query. If the store cannot be opened, the answer is still 200, with no logs
 * and zero counts.
 */
#include "backend/portal/portal_attendance.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "backend/portal/portal_overview_common.hpp"
#include "http/request.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

// Dates and times are TEXT, so sorting by check_out_at follows time only while its values share
// one sortable format. IF NOT EXISTS leaves an existing table as it is: a column added here does
// not reach stores that already have the table.
constexpr const char* Table = R"sql(
CREATE TABLE IF NOT EXISTS attendance_logs (
  id TEXT PRIMARY KEY,
  person_id TEXT NOT NULL,
  person_name TEXT NOT NULL,
  role TEXT NOT NULL,
  department_or_class TEXT NOT NULL DEFAULT '',
  camera_name TEXT NOT NULL,
  check_in_at TEXT NOT NULL,
  check_out_at TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'PRESENT',
  synced_to_pendrix INTEGER NOT NULL DEFAULT 0,
  snapshot_b64 TEXT NOT NULL DEFAULT '',
  date TEXT NOT NULL
);
)sql";

}  // namespace

json::Object AttendanceLogEntry::toJson() const {
  return json::Object()
      .always("id", id)
      .always("personId", personId)
      .always("personName", personName)
      .always("role", role)
      .always("departmentOrClass", departmentOrClass)
      .always("cameraName", cameraName)
      .always("checkInAt", checkInAt)
      .always("checkOutAt", checkOutAt)
      .always("status", status)
      .always("syncedToPendrix", syncedToPendrix)
      .whenNotEmpty("snapshotBase64", snapshotBase64)
      .always("date", date);
}

void ensureAttendanceTable(SQLite::Database& db) { portalEnsureTables(db, Table); }

void ensureAttendanceTable(pendrixLink& link) {
  // When the store does not open, nothing happens and the caller is not told.
  if (auto store = link.openPendrixDB()) ensureAttendanceTable((*store)->database());
}

AttendanceDay readAttendanceDay(SQLite::Database& db, std::string_view date) {
  AttendanceDay day;
  // The order of the selected columns, the getColumn indexes and the fields of AttendanceLogEntry
  // must agree, because the entry is filled by position. A field inserted in the middle of the
  // struct needs the same change in all three.
  day.logs = portalRows<AttendanceLogEntry>(
      db,
      "SELECT id, person_id, person_name, role, department_or_class, camera_name, check_in_at, check_out_at, status, "
      "synced_to_pendrix, snapshot_b64, date FROM attendance_logs WHERE date = ? ORDER BY check_out_at DESC LIMIT 200",
      [&](SQLite::Statement& q) { q.bind(1, std::string(date)); },
      [](SQLite::Statement& q) {
        // Column 9 is an integer flag of which only 1 reads as true.
        return AttendanceLogEntry{q.getColumn(0).getString(),  q.getColumn(1).getString(), q.getColumn(2).getString(),
                                  q.getColumn(3).getString(),  q.getColumn(4).getString(), q.getColumn(5).getString(),
                                  q.getColumn(6).getString(),  q.getColumn(7).getString(), q.getColumn(8).getString(),
                                  q.getColumn(9).getInt64() == 1, q.getColumn(10).getString(), q.getColumn(11).getString()};
      });
  // The conditional picks the counter and the increment applies to it. Only the rows read are
  // counted, so the two counts together never exceed the limit of 200.
  for (const AttendanceLogEntry& e : day.logs) (e.status == "LATE" ? day.lateCount : day.presentCount)++;
  return day;
}

http::Handler attendanceLogsHandler(pendrixLink& link) {
  return [&link](http::ResponseWriter& w, http::Request& r) {
    const PendrixConfig config = link.loadPendrixConfig();
    // A date of spaces alone counts as missing. The default keeps the first 10 characters of the
    // timestamp, so 2024-05-01T08:30:00Z becomes 2024-05-01. A given date is not checked for form;
    // one that matches no row gives an empty day.
    std::string date(text::Trim(r.query("date")));
    // The day in UTC, whatever the appliance's own zone.
    if (date.empty()) date = timefmt::FormatRFC3339(link.sys().now()).substr(0, 10);
    AttendanceDay day;
    // `db` refers into the store, so it is used only inside this block, while the store is held.
    if (auto store = link.openPendrixDB()) {
      SQLite::Database& db = (*store)->database();
      ensureAttendanceTable(db);
      day = readAttendanceDay(db, date);
    }
    // The logs are sent even when the module is off; `enabled` only reports it. queuedSync comes
    // from the link's configuration, not from the rows of this day.
    pendrixJSON(w, 200,
               json::Object()
                   .always("enabled", portalModuleEnabled(config, "attendance"))
                   .always("lateCount", day.lateCount)
                   .always("logs", day.logs)
                   .always("presentCount", day.presentCount)
                   .always("queuedSync", config.queuedEvents)
                   .always("todayDate", date)
                   .value());
  };
}

}  // namespace vorn::backend
