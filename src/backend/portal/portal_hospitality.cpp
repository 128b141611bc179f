/*
 * Follows dining zones through vacant, occupied and needing cleaning from the object classes a
 * camera reports, and answers the hospitality routes as JSON. EvaluateTableZone is the centre: it
 * updates the zone's in-memory tracker, writes the new state to the link's store and queues a
 * portal event when the status changed. The mark-clean route takes the same path by passing an
 * empty list of classes. The dashboard reads the stored rows, not the trackers, so it shows what
 * the last successful write left. The hygiene, VIP and valet lists are only read here.
 */
#include "backend/portal/portal_hospitality.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "backend/portal/portal_overview_common.hpp"
#include "crypto/encoding.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/fields.hpp"
#include "json/http_body.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view ZoneRequired = "zoneName is required";

// The primary key on zone_name gives a zone one row and is the conflict target of storeTable's
// upsert. IF NOT EXISTS makes the script repeatable but leaves an existing table as it is, so a
// column added here does not reach a store that already has the table.
constexpr const char* Tables = R"sql(
CREATE TABLE IF NOT EXISTS hospitality_tables (
  zone_name TEXT PRIMARY KEY,
  camera_name TEXT NOT NULL,
  status TEXT NOT NULL,
  dwell_seconds INTEGER NOT NULL DEFAULT 0,
  occupied_since TEXT NOT NULL DEFAULT '',
  last_person_seen TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS hospitality_hygiene_logs (
  id TEXT PRIMARY KEY,
  camera_name TEXT NOT NULL,
  zone_name TEXT NOT NULL,
  violations_json TEXT NOT NULL,
  synced_to_pendrix INTEGER NOT NULL DEFAULT 0,
  snapshot_b64 TEXT NOT NULL DEFAULT '',
  occurred_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS hospitality_vip_logs (
  id TEXT PRIMARY KEY,
  person_id TEXT NOT NULL,
  guest_name TEXT NOT NULL,
  camera_name TEXT NOT NULL,
  synced_to_pendrix INTEGER NOT NULL DEFAULT 0,
  snapshot_b64 TEXT NOT NULL DEFAULT '',
  arrived_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS hospitality_valet_logs (
  id TEXT PRIMARY KEY,
  plate_number TEXT NOT NULL,
  camera_name TEXT NOT NULL,
  synced_to_pendrix INTEGER NOT NULL DEFAULT 0,
  snapshot_b64 TEXT NOT NULL DEFAULT '',
  detected_at TEXT NOT NULL
);
)sql";

// An unset time becomes empty text, which fits the NOT NULL columns and is left out of the JSON.
std::string timeText(const std::optional<HospitalityZones::TimePoint>& t) {
  return t ? timefmt::FormatRFC3339(*t) : std::string();
}

// Inserts the zone's row or overwrites its other six columns, so the table holds the latest state
// and no history. Bind positions count from 1 in the order of the column list; the two must change
// together.
void storeTable(SQLite::Database& db, const HospitalityTableState& s) {
  try {
    SQLite::Statement upsert(db,
                             "INSERT INTO hospitality_tables (zone_name, camera_name, status, dwell_seconds, occupied_since, "
                             "last_person_seen, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(zone_name) DO UPDATE SET "
                             "camera_name = excluded.camera_name, status = excluded.status, dwell_seconds = excluded.dwell_seconds, "
                             "occupied_since = excluded.occupied_since, last_person_seen = excluded.last_person_seen, "
                             "updated_at = excluded.updated_at");
    upsert.bind(1, s.zoneName);
    upsert.bind(2, s.cameraName);
    upsert.bind(3, s.status);
    upsert.bind(4, static_cast<std::int64_t>(s.dwellSeconds));
    upsert.bind(5, s.occupiedSince);
    upsert.bind(6, s.lastPersonSeen);
    upsert.bind(7, s.updatedAt);
    upsert.exec();
  } catch (const SQLite::Exception&) {
    // The tracker holds the state; the stored row catches up at the next observation.
  }
}

std::vector<HospitalityTableState> storedTables(SQLite::Database& db) {
  return portalRows<HospitalityTableState>(db,
      "SELECT zone_name, camera_name, status, dwell_seconds, occupied_since, last_person_seen, updated_at "
      "FROM hospitality_tables ORDER BY zone_name ASC",
      [](SQLite::Statement& q) {
        // Columns are read by position from 0 into the struct's members in declaration order, so
        // the SELECT list and the struct must stay in step.
        return HospitalityTableState{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                                     q.getColumn(3).getInt64(),  q.getColumn(4).getString(), q.getColumn(5).getString(),
                                     q.getColumn(6).getString()};
      });
}

// The newest 50 rows. The stamps are text, so the order follows time only while they share one
// format and time zone.
std::vector<KitchenHygieneEntry> hygieneLogs(SQLite::Database& db) {
  return portalRows<KitchenHygieneEntry>(db,
      "SELECT id, camera_name, zone_name, violations_json, synced_to_pendrix, snapshot_b64, occurred_at "
      "FROM hospitality_hygiene_logs ORDER BY occurred_at DESC LIMIT 50",
      [](SQLite::Statement& q) {
        // A sync flag counts as set only when it is exactly 1.
        return KitchenHygieneEntry{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                                   portalNameList(q.getColumn(3).getString()), q.getColumn(4).getInt64() == 1,
                                   q.getColumn(5).getString(), q.getColumn(6).getString()};
      });
}

std::vector<VIPGuestEntry> vipLogs(SQLite::Database& db) {
  return portalRows<VIPGuestEntry>(db,
      "SELECT id, person_id, guest_name, camera_name, synced_to_pendrix, snapshot_b64, arrived_at "
      "FROM hospitality_vip_logs ORDER BY arrived_at DESC LIMIT 50",
      [](SQLite::Statement& q) {
        return VIPGuestEntry{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                             q.getColumn(3).getString(), q.getColumn(4).getInt64() == 1, q.getColumn(5).getString(),
                             q.getColumn(6).getString()};
      });
}

std::vector<ValetLPREntry> valetLogs(SQLite::Database& db) {
  return portalRows<ValetLPREntry>(db,
      "SELECT id, plate_number, camera_name, synced_to_pendrix, snapshot_b64, detected_at "
      "FROM hospitality_valet_logs ORDER BY detected_at DESC LIMIT 50",
      [](SQLite::Statement& q) {
        return ValetLPREntry{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                             q.getColumn(3).getInt64() == 1, q.getColumn(4).getString(), q.getColumn(5).getString()};
      });
}

}  // namespace


// A vacant zone's answer still carries dwellSeconds 0 but neither of the two optional times.
json::Object HospitalityTableState::toJson() const {
  return json::Object()
      .always("zoneName", zoneName)
      .always("cameraName", cameraName)
      .always("status", status)
      .always("dwellSeconds", dwellSeconds)
      .whenNotEmpty("occupiedSince", occupiedSince)
      .whenNotEmpty("lastPersonSeen", lastPersonSeen)
      .always("updatedAt", updatedAt);
}

json::Object KitchenHygieneEntry::toJson() const {
  return json::Object()
      .always("id", id)
      .always("cameraName", cameraName)
      .always("zoneName", zoneName)
      .always("violations", violations)
      .always("syncedToPendrix", syncedToPendrix)
      .whenNotEmpty("snapshotBase64", snapshotBase64)
      .always("occurredAt", occurredAt);
}

json::Object VIPGuestEntry::toJson() const {
  return json::Object()
      .always("id", id)
      .always("personId", personId)
      .always("guestName", guestName)
      .always("cameraName", cameraName)
      .always("syncedToPendrix", syncedToPendrix)
      .whenNotEmpty("snapshotBase64", snapshotBase64)
      .always("arrivedAt", arrivedAt);
}

json::Object ValetLPREntry::toJson() const {
  return json::Object()
      .always("id", id)
      .always("plateNumber", plateNumber)
      .always("cameraName", cameraName)
      .always("syncedToPendrix", syncedToPendrix)
      .whenNotEmpty("snapshotBase64", snapshotBase64)
      .always("detectedAt", detectedAt);
}

// Compares whole names: " Wine Glass " matches "wine glass", but "cups" matches nothing.
bool isTablewareClass(std::string_view detectedClass) {
  static constexpr std::string_view Tableware[] = {"cup", "bowl", "fork", "knife", "plate", "spoon", "wine glass"};
  const std::string c = text::Lower(text::Trim(detectedClass));
  for (std::string_view t : Tableware)
    if (c == t) return true;
  return false;
}

void ensureHospitalityTables(SQLite::Database& db) { portalEnsureTables(db, Tables); }

void ensureHospitalityTables(pendrixLink& link) {
  if (auto store = link.openPendrixDB()) ensureHospitalityTables((*store)->database());
}

// The tracker, not the stored row, decides the next status. A person makes the zone OCCUPIED at
// once; tableware alone turns it to NEEDS_CLEANING or leaves it as it is; neither of them makes it
// VACANT. For example, a person at 12:00:00 and only a cup at 12:00:10 stays OCCUPIED, since 10 s
// is within TableCleaningAfter; the cup at 12:00:16 gives NEEDS_CLEANING.
HospitalityTableState HospitalityZones::EvaluateTableZone(pendrixLink& link, std::string_view zoneName,
                                                          std::string_view cameraName,
                                                          const std::vector<std::string>& detectedClasses, TimePoint now,
                                                          std::string_view snapshotJPEG) {
  bool person = false;
  bool tableware = false;
  for (const std::string& c : detectedClasses) {
    if (text::Lower(text::Trim(c)) == "person") person = true;
    else if (isTablewareClass(c)) tableware = true;
  }

  // Held to the end, so the tracker change, stored row and queued event of one observation do not
  // interleave with those of another.
  std::lock_guard lock(hospMu);
  auto it = tableStateCache.find(zoneName);
  // A new zone starts VACANT by the tracker's default, so a first sighting of a person or of
  // tableware already counts as a change, and an empty one does not.
  if (it == tableStateCache.end())
    it = tableStateCache.emplace(std::string(zoneName), tableTracker{.cameraName = std::string(cameraName), .occupiedSince = {}, .lastPersonSeen = {}, .updatedAt = now}).first;
  tableTracker& t = it->second;
  // An empty camera name keeps the one already known, which lets a mark-clean request name only
  // the zone.
  if (!cameraName.empty()) t.cameraName = std::string(cameraName);
  const std::string previous = t.status;

  std::int64_t dwell = 0;
  if (person) {
    // Only entering OCCUPIED sets the start, so dwell grows with later sightings: first seen at
    // 12:00:00 and again at 12:05:30 gives 330. An OCCUPIED tracker therefore has a start, which
    // the dereference below needs.
    if (t.status != TableOccupied) t.occupiedSince = now;
    t.status = TableOccupied;
    t.lastPersonSeen = now;
    dwell = std::chrono::duration_cast<std::chrono::seconds>(now - *t.occupiedSince).count();
  } else if (tableware) {
    // Strictly more than 15 s: at exactly 15 s the status stays. Tableware in a VACANT zone needs
    // cleaning without a wait, as its tracker holds no last person to measure from.
    const bool left = t.lastPersonSeen && now - *t.lastPersonSeen > TableCleaningAfter;
    if (left || t.status == TableVacant) t.status = TableNeedsCleaning;
  } else {
    t.status = TableVacant;
    // Both times are forgotten so that an earlier guest cannot affect the next observation of
    // tableware.
    t.occupiedSince.reset();
    t.lastPersonSeen.reset();
  }
  t.updatedAt = now;

  HospitalityTableState state{std::string(zoneName), t.cameraName, t.status, dwell, timeText(t.occupiedSince),
                              timeText(t.lastPersonSeen), timefmt::FormatRFC3339(now)};
  // A store that does not open costs only the row; the event below is still tried and the state
  // still returned.
  if (auto store = link.openPendrixDB()) {
      SQLite::Database& db = (*store)->database();
    ensureHospitalityTables(db);
    storeTable(db, state);
  }
  // Repeated observations with the same status refresh the row but queue nothing. NEEDS_CLEANING
  // has its own event type; OCCUPIED and VACANT share table_status_changed and are told apart by
  // table_status in the metadata.
  if (state.status != previous) {
    PendrixEventPayload event;
    event.event_type = state.status == TableNeedsCleaning ? "table_needs_cleaning" : "table_status_changed";
    event.camera_name = state.cameraName;
    event.zone_name = state.zoneName;
    if (!snapshotJPEG.empty()) event.snapshot_base64 = crypto::Base64Encode(snapshotJPEG);
    event.occurred_at = state.updatedAt;
    // Named values go out in key order, as the portal's other producers write them.
    event.metadata = json::Object().always("dwell_seconds", state.dwellSeconds).always("table_status", state.status).value();
    (void)EnqueuePendrixEvent(link, std::move(event));  // dropped when the link is off; the status is stored either way
  }
  return state;
}

void hospitalityTableRequest::fromJson(json::Fields& f) {
  f.get("zoneName", zoneName).get("cameraName", cameraName).get("action", action);
}

// Decodes into a local request, so `out` is untouched on failure. The zone is tested after
// trimming, which refuses one made of spaces.
bool readHospitalityTableRequest(std::string_view body, hospitalityTableRequest& out) {
  hospitalityTableRequest r;
  if (!json::DecodeFirst(body, MaxHospitalityBody, r, json::Mode::Lenient).ok()) return false;
  r.zoneName = std::string(text::Trim(r.zoneName));
  r.cameraName = std::string(text::Trim(r.cameraName));
  if (r.zoneName.empty()) return false;
  out = std::move(r);
  return true;
}

// When the store cannot be opened the four lists stay empty and the answer is still 200. The
// handler keeps a reference to the link, so the link must outlive it.
http::Handler hospitalityDashboardHandler(pendrixLink& link) {
  return [&link](http::ResponseWriter& w, http::Request&) {
    const PendrixConfig config = link.loadPendrixConfig();
    std::vector<HospitalityTableState> tables;
    std::vector<KitchenHygieneEntry> hygiene;
    std::vector<VIPGuestEntry> vip;
    std::vector<ValetLPREntry> valet;
    if (auto store = link.openPendrixDB()) {
      SQLite::Database& db = (*store)->database();
      ensureHospitalityTables(db);
      tables = storedTables(db);
      hygiene = hygieneLogs(db);
      vip = vipLogs(db);
      valet = valetLogs(db);
    }
    pendrixJSON(w, 200,
               json::Object()
                   .always("enabled", portalModuleEnabled(config, "hospitality_dining"))
                   .always("hygieneLogs", hygiene)
                   .always("queuedSync", config.queuedEvents)
                   .always("tables", tables)
                   .always("valetLogs", valet)
                   .always("vipLogs", vip)
                   .value());
  };
}

// An unreadable body, one that does not decode and a blank zone all get the same 400. A zone not
// tracked yet is accepted: its tracker starts VACANT, its row is stored and no event is queued.
http::Handler hospitalityTablesHandler(pendrixLink& link, HospitalityZones& zones) {
  return [&link, &zones](http::ResponseWriter& w, http::Request& r) {
    if (!json::IsJsonContentType(r.header("Content-Type"))) return pendrixMessage(w, 415, SendAsJSON);
    // Set before readAll, so that the limit applies to that read.
    r.limitBody(static_cast<std::int64_t>(MaxHospitalityBody));
    auto body = r.readAll();
    hospitalityTableRequest req;
    if (!body || !readHospitalityTableRequest(*body, req)) return pendrixMessage(w, 400, ZoneRequired);
    // Nothing seen: the table is free again.
    pendrixJSON(w, 200, zones.EvaluateTableZone(link, req.zoneName, req.cameraName, {}, link.sys().now()).toJson().value());
  };
}

}  // namespace vorn::backend
