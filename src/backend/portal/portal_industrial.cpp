/*
 * Serves the PPE violation log as a JSON dashboard, with a score worked out from the number of
 * rows read. A request loads the link's settings, opens the store, creates the table when it is
 * missing and reads the rows. When the store cannot be opened, the list stays empty and the answer
 * is still 200.
 */
#include "backend/portal/portal_industrial.hpp"

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>

#include "backend/portal/portal_overview_common.hpp"
#include "http/request.hpp"

namespace vorn::backend {
namespace {

constexpr const char* Table = R"sql(
CREATE TABLE IF NOT EXISTS industrial_ppe_logs (
  id TEXT PRIMARY KEY,
  camera_name TEXT NOT NULL,
  zone_name TEXT NOT NULL,
  shift_name TEXT NOT NULL,
  violations_json TEXT NOT NULL,
  synced_to_pendrix INTEGER NOT NULL DEFAULT 0,
  snapshot_b64 TEXT NOT NULL DEFAULT '',
  occurred_at TEXT NOT NULL
);
)sql";

}  // namespace

json::Object IndustrialPPELog::toJson() const {
  return json::Object()
      .always("id", id)
      .always("cameraName", cameraName)
      .always("zoneName", zoneName)
      .always("shiftName", shiftName)
      .always("violations", violations)
      .always("syncedToPendrix", syncedToPendrix)
      .whenNotEmpty("snapshotBase64", snapshotBase64)
      .always("occurredAt", occurredAt);
}

void ensureIndustrialTable(SQLite::Database& db) { portalEnsureTables(db, Table); }

void ensureIndustrialTable(pendrixLink& link) {
  if (auto store = link.openPendrixDB()) ensureIndustrialTable((*store)->database());
}

std::vector<IndustrialPPELog> readIndustrialLogs(SQLite::Database& db) {
  return portalRows<IndustrialPPELog>(
      db,
      "SELECT id, camera_name, zone_name, shift_name, violations_json, synced_to_pendrix, snapshot_b64, occurred_at "
      "FROM industrial_ppe_logs ORDER BY occurred_at DESC LIMIT 200",
      [](SQLite::Statement& q) {
        // Filled by column position, so the SELECT list and the struct's member order must change
        // together. A sync flag other than 1 reads as false.
        return IndustrialPPELog{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                                q.getColumn(3).getString(), portalNameList(q.getColumn(4).getString()),
                                q.getColumn(5).getInt64() == 1, q.getColumn(6).getString(), q.getColumn(7).getString()};
      });
}

// The test for 25 or more comes before the cast, so a huge count never reaches int; 25 is also
// where 100 - 2 * 25 meets the floor of 50. For 7 logs the result is 86.
int industrialComplianceScore(std::size_t logs) {
  if (logs == 0) return 100;
  return logs >= 25 ? 50 : std::max(100 - 2 * static_cast<int>(logs), 50);
}

// Holds the link by reference, so the link must outlive the handler.
http::Handler industrialLogsHandler(pendrixLink& link) {
  return [&link](http::ResponseWriter& w, http::Request&) {
    // Loading also recounts the store's queue when it can, which is where queuedSync below comes
    // from.
    const PendrixConfig config = link.loadPendrixConfig();
    std::vector<IndustrialPPELog> logs;
    if (auto store = link.openPendrixDB()) {
      SQLite::Database& db = (*store)->database();
      ensureIndustrialTable(db);
      logs = readIndustrialLogs(db);
    }
    pendrixJSON(w, 200,
               json::Object()
                   .always("complianceScore", industrialComplianceScore(logs.size()))
                   .always("enabled", portalModuleEnabled(config, "industrial_ppe"))
                   .always("logs", logs)
                   .always("queuedSync", config.queuedEvents)
                   .always("violationsToday", logs.size())
                   .value());
  };
}

}  // namespace vorn::backend
