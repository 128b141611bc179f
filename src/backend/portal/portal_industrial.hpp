#pragma once
// The industrial safety dashboard of the portal link: logged violations of the PPE rules, kept
// in `industrial_ppe_logs` of the link's store by a recogniser outside this program, read here
// with a compliance score.
#include <optional>
#include <string>
#include <vector>

#include "http/handler.hpp"
#include "json/object.hpp"

namespace SQLite {
class Database;
}

namespace vorn::backend {

class pendrixLink;

struct IndustrialPPELog {
  std::string id, cameraName, zoneName, shiftName;
  std::optional<std::vector<std::string>> violations;  // null when the stored text does not decode
  bool syncedToPendrix = false;
  std::string snapshotBase64;  // left out when empty
  std::string occurredAt;
  json::Object toJson() const;
};

void ensureIndustrialTable(SQLite::Database& db);
void ensureIndustrialTable(pendrixLink& link);

// The newest 200 logs by `occurred_at`, newest first; none when the query fails.
std::vector<IndustrialPPELog> readIndustrialLogs(SQLite::Database& db);

// 100 without logs, else 100 - 2 per log and never below 50.
int industrialComplianceScore(std::size_t logs);

// GET /api/industrial/logs.
http::Handler industrialLogsHandler(pendrixLink& link);

}  // namespace vorn::backend
