#pragma once
// The hospitality dashboard of the portal link: table zones that are VACANT, OCCUPIED or
// NEEDS_CLEANING by what a camera sees in them, their latest state in the link's store, and
// the kitchen hygiene, VIP arrival and valet plate lists. A zone's tracker lives in memory
// only; every status change queues a portal event.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/route_table.hpp"
#include "http/handler.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"

namespace SQLite {
class Database;
}

namespace vorn::backend {

class pendrixLink;

inline constexpr std::string_view TableVacant = "VACANT";
inline constexpr std::string_view TableOccupied = "OCCUPIED";
inline constexpr std::string_view TableNeedsCleaning = "NEEDS_CLEANING";

// A tableware-only zone counts as left behind once its last person is this long gone.
inline constexpr std::chrono::seconds TableCleaningAfter{15};

struct HospitalityTableState {
  std::string zoneName;
  std::string cameraName;
  std::string status;
  std::int64_t dwellSeconds = 0;
  std::string occupiedSince;   // RFC 3339 in UTC, empty when not occupied
  std::string lastPersonSeen;  // RFC 3339 in UTC, empty when nobody was seen
  std::string updatedAt;
  json::Object toJson() const;
};

struct KitchenHygieneEntry {
  std::string id, cameraName, zoneName;
  std::optional<std::vector<std::string>> violations;  // null when the stored text does not decode
  bool syncedToPendrix = false;
  std::string snapshotBase64, occurredAt;
  json::Object toJson() const;
};

struct VIPGuestEntry {
  std::string id, personId, guestName, cameraName;
  bool syncedToPendrix = false;
  std::string snapshotBase64, arrivedAt;
  json::Object toJson() const;
};

struct ValetLPREntry {
  std::string id, plateNumber, cameraName;
  bool syncedToPendrix = false;
  std::string snapshotBase64, detectedAt;
  json::Object toJson() const;
};

// "cup", "bowl", "fork", "knife", "plate", "spoon", "wine glass", after trimming, in any case.
bool isTablewareClass(std::string_view detectedClass);

// The four tables in the link's store, created when missing; errors ignored.
void ensureHospitalityTables(SQLite::Database& db);
void ensureHospitalityTables(pendrixLink& link);

// The table zones' trackers (`tableStateCache` under `hospMu`); the dashboard's services own
// the one set. hospMu is held over the store write and the enqueue, which takes the link's
// settings lock inside it: never the other way round.
class HospitalityZones {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // One observation of a zone: its new state, stored and, when its status changed, queued
  // for the portal (`snapshotJPEG` goes with the event when not empty). Never fails: store
  // and queue errors are dropped, the state is what the tracker says.
  HospitalityTableState EvaluateTableZone(pendrixLink& link, std::string_view zoneName, std::string_view cameraName,
                                          const std::vector<std::string>& detectedClasses, TimePoint now,
                                          std::string_view snapshotJPEG = {});

 private:
  struct tableTracker {
    std::string cameraName;
    std::string status{TableVacant};
    std::optional<TimePoint> occupiedSince;
    std::optional<TimePoint> lastPersonSeen;
    TimePoint updatedAt;
  };

  std::mutex hospMu;
  std::map<std::string, tableTracker, std::less<>> tableStateCache;
};

// The largest table body the route reads.
inline constexpr std::size_t MaxHospitalityBody = 16 << 10;

// GET /api/hospitality/dashboard.
http::Handler hospitalityDashboardHandler(pendrixLink& link);
// POST /api/hospitality/tables: staff mark a table clean.
http::Handler hospitalityTablesHandler(pendrixLink& link, HospitalityZones& zones);

// The mark-clean body: unknown keys ignored, `action` read and not used. False when the
// body does not decode or the zone is blank; the names come back trimmed.
struct hospitalityTableRequest {
  std::string zoneName, cameraName, action;
  void fromJson(json::Fields& f);
};
bool readHospitalityTableRequest(std::string_view body, hospitalityTableRequest& out);

}  // namespace vorn::backend
