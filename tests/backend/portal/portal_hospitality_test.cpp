#include "backend/portal/portal_hospitality.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portal_overview_fixture.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

using portaltest::PortalDashboard;
using namespace std::chrono_literals;

const auto Noon = *timefmt::ParseRFC3339("2026-03-02T12:00:00Z");

struct step {
  std::chrono::milliseconds at;  // after noon
  std::vector<std::string> seen;
  std::string status;
  std::int64_t dwell;
  std::string queued;  // the event this step queues, or ""
};

struct transitionCase {
  std::string name;
  std::vector<step> steps;
};

// Each case observes one fresh zone step by step; every step states the zone's status, its
// dwell and the portal event it queues.
const std::vector<transitionCase> Transitions = {
    {"tableware on a fresh zone needs cleaning at once", {{0s, {"cup"}, "NEEDS_CLEANING", 0, "table_needs_cleaning"}}},
    {"tableware within 15 s of the last person keeps it occupied, strictly after 15 s it needs cleaning",
     {{0s, {"person"}, "OCCUPIED", 0, "table_status_changed"},
      {10s, {"plate"}, "OCCUPIED", 0, ""},
      {15s, {"plate"}, "OCCUPIED", 0, ""},
      {16s, {"plate"}, "NEEDS_CLEANING", 0, "table_needs_cleaning"},
      {20s, {"fork", "knife"}, "NEEDS_CLEANING", 0, ""}}},
    {"a person in any case and blanks counts; chairs and tables are nothing",
     {{0s, {"  Person "}, "OCCUPIED", 0, "table_status_changed"},
      {5s, {"chair", "dining table"}, "VACANT", 0, "table_status_changed"},
      {6s, {"chair"}, "VACANT", 0, ""}}},
    {"dwell is whole seconds since the person came",
     {{0s, {"person"}, "OCCUPIED", 0, "table_status_changed"},
      {90900ms, {"person", "Wine Glass"}, "OCCUPIED", 90, ""}}},
    {"a person at a table that needs cleaning occupies it from now",
     {{0s, {"bowl"}, "NEEDS_CLEANING", 0, "table_needs_cleaning"},
      {30s, {"person"}, "OCCUPIED", 0, "table_status_changed"},
      {35s, {"person"}, "OCCUPIED", 5, ""}}},
    {"nothing seen frees the table",
     {{0s, {"person"}, "OCCUPIED", 0, "table_status_changed"},
      {40s, {}, "VACANT", 0, "table_status_changed"},
      {41s, {"spoon"}, "NEEDS_CLEANING", 0, "table_needs_cleaning"}}},
    {"a vacant zone seen empty queues nothing", {{0s, {}, "VACANT", 0, ""}, {1s, {"unknown"}, "VACANT", 0, ""}}},
};

TEST(HospitalityZones, TransitionTable) {
  PortalDashboard d;
  HospitalityZones zones;
  for (const transitionCase& c : Transitions) {
    SCOPED_TRACE(c.name);
    const std::string zone = "Table-" + c.name.substr(0, 12);
    std::size_t events = d.queued().size();
    for (const step& s : c.steps) {
      SCOPED_TRACE(s.at.count());
      const HospitalityTableState state = zones.EvaluateTableZone(d.link(), zone, "dining", s.seen, Noon + s.at);
      EXPECT_EQ(state.status, s.status);
      EXPECT_EQ(state.dwellSeconds, s.dwell);
      EXPECT_EQ(state.updatedAt, timefmt::FormatRFC3339(Noon + s.at));
      const std::vector<json::Value> queued = d.queued();
      ASSERT_EQ(queued.size(), events + (s.queued.empty() ? 0 : 1));
      if (!s.queued.empty()) {
        const json::Value& e = queued.back();
        EXPECT_EQ(e["event_type"], s.queued);
        EXPECT_EQ(e["zone_name"], zone);
        EXPECT_EQ(e["camera_name"], "dining");
        EXPECT_EQ(e["occurred_at"], state.updatedAt);
        EXPECT_EQ(e["metadata"]["table_status"], s.status);
        EXPECT_EQ(e["metadata"]["dwell_seconds"], s.dwell);
        EXPECT_FALSE(e.contains("snapshot_base64"));
      }
      events = queued.size();
    }
  }
}

TEST(HospitalityZones, StoresEachObservationAndKeepsTheTrackersCamera) {
  PortalDashboard d;
  HospitalityZones zones;
  pendrixLink& link = d.link();
  zones.EvaluateTableZone(link, "VIP-05", "terrace", {"person"}, Noon);
  zones.EvaluateTableZone(link, "VIP-05", "terrace", {"person"}, Noon + 12s);
  EXPECT_EQ(d.select("SELECT camera_name, status, dwell_seconds, occupied_since, last_person_seen, updated_at "
                     "FROM hospitality_tables WHERE zone_name = 'VIP-05'"),
            (std::vector<std::vector<std::string>>{
                {"terrace", "OCCUPIED", "12", "2026-03-02T12:00:00Z", "2026-03-02T12:00:12Z", "2026-03-02T12:00:12Z"}}));

  // A snapshot goes with the event in standard base64; an empty camera keeps the tracker's.
  const HospitalityTableState s = zones.EvaluateTableZone(link, "VIP-05", "", {"cup"}, Noon + 40s, std::string("\xff\xd8\xff", 3));
  EXPECT_EQ(s.cameraName, "terrace");
  EXPECT_EQ(s.status, "NEEDS_CLEANING");
  EXPECT_EQ(s.toJson().text(),
            R"({"zoneName":"VIP-05","cameraName":"terrace","status":"NEEDS_CLEANING","dwellSeconds":0,)"
            R"("occupiedSince":"2026-03-02T12:00:00Z","lastPersonSeen":"2026-03-02T12:00:12Z","updatedAt":"2026-03-02T12:00:40Z"})");
  EXPECT_EQ(d.queued().back()["snapshot_base64"], "/9j/");
}

TEST(HospitalityZones, WithTheLinkOffChangesAreStoredAndNotQueued) {
  PortalDashboard d(R"({"enabled": false, "pendrixUrl": "http://127.0.0.1:9", "apiKey": "k"})");
  HospitalityZones zones;
  zones.EvaluateTableZone(d.link(), "Table-01", "dining", {"plate"}, Noon);
  EXPECT_TRUE(d.queued().empty());
  EXPECT_EQ(d.select("SELECT status FROM hospitality_tables WHERE zone_name = 'Table-01'"),
            (std::vector<std::vector<std::string>>{{"NEEDS_CLEANING"}}));
}

TEST(HospitalityRoutes, MarkCleanFreesTheTableAndQueuesTheChange) {
  PortalDashboard d(portaltest::LinkOn, false, Noon + 60s);
  pendrixLink& link = d.link();
  d.options.services->hospitality->EvaluateTableZone(link, "Table-01", "dining", {"cup"}, Noon);
  ASSERT_EQ(d.queued().size(), 1u);

  auto answer = d.send("POST", "/api/hospitality/tables", R"({"zoneName":"  Table-01 ","action":"mark_clean","extra":1})");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  EXPECT_EQ(answer.body, R"({"zoneName":"Table-01","cameraName":"dining","status":"VACANT","dwellSeconds":0,"updatedAt":"2026-03-02T12:01:00Z"})"
                         "\n");
  auto queued = d.queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1]["event_type"], "table_status_changed");
  EXPECT_EQ(queued[1]["metadata"].dump(), R"({"dwell_seconds":0,"table_status":"VACANT"})");

  // Already vacant: nothing more is queued.
  EXPECT_EQ(d.send("POST", "/api/hospitality/tables", R"({"zoneName":"Table-01","cameraName":"dining"})").status, 200);
  EXPECT_EQ(d.queued().size(), 2u);

  struct refusal {
    std::string body, type, origin;
    int status;
  };
  for (const refusal& r : std::vector<refusal>{
           {R"({"zoneName":"   "})", "application/json", "own", 400},
           {"not json", "application/json", "own", 400},
           {R"({"zoneName":5})", "application/json", "own", 400},
           {R"({"zoneName":"Table-01"})", "text/plain", "own", 415},
           {R"({"zoneName":"Table-01"})", "application/json; charset=utf-8", "own", 415},
           {R"({"zoneName":"Table-01"})", "application/json", "http://evil.example", 403},
           {R"({"zoneName":"Table-01"})", "application/json", "", 403},
       }) {
    SCOPED_TRACE(r.body + " " + r.type + " " + r.origin);
    auto a = d.send("POST", "/api/hospitality/tables", r.body, r.type, r.origin);
    EXPECT_EQ(a.status, r.status) << a.body;
    if (r.status == 400) EXPECT_EQ(a.body, "{\"message\":\"zoneName is required\"}\n");
  }
}

TEST(HospitalityRoutes, DashboardListsTablesAndLogsNewestFirst) {
  PortalDashboard d(R"({"enabled": false, "enabledModules": ["Hospitality_Dining"]})");
  EXPECT_EQ(d.get("/api/hospitality/dashboard").body,
            R"({"enabled":true,"hygieneLogs":[],"queuedSync":0,"tables":[],"valetLogs":[],"vipLogs":[]})"
            "\n");
  d.exec(R"sql(
    INSERT INTO hospitality_tables VALUES ('Table-02', 'dining', 'OCCUPIED', 30, '2026-03-02T12:00:00Z', '2026-03-02T12:00:30Z', '2026-03-02T12:00:30Z');
    INSERT INTO hospitality_tables VALUES ('Table-01', 'dining', 'VACANT', 0, '', '', '2026-03-02T11:00:00Z');
    INSERT INTO hospitality_hygiene_logs VALUES ('H1', 'kitchen', 'Prep', '["hairnet"]', 1, '', '2026-03-02T10:00:00Z');
    INSERT INTO hospitality_hygiene_logs VALUES ('H2', 'kitchen', 'Grill', 'not json', 0, 'AAAA', '2026-03-02T11:00:00Z');
    INSERT INTO hospitality_vip_logs VALUES ('V1', 'P-1', 'Ada', 'door', 0, '', '2026-03-02T09:00:00Z');
    INSERT INTO hospitality_valet_logs VALUES ('L1', 'KV 1234', 'drive', 1, '', '2026-03-02T09:30:00Z');
  )sql");
  const json::Value v = d.getJson("/api/hospitality/dashboard");
  EXPECT_EQ(v["tables"].dump(),
            R"([{"zoneName":"Table-01","cameraName":"dining","status":"VACANT","dwellSeconds":0,"updatedAt":"2026-03-02T11:00:00Z"},)"
            R"({"zoneName":"Table-02","cameraName":"dining","status":"OCCUPIED","dwellSeconds":30,"occupiedSince":"2026-03-02T12:00:00Z",)"
            R"("lastPersonSeen":"2026-03-02T12:00:30Z","updatedAt":"2026-03-02T12:00:30Z"}])");
  EXPECT_EQ(v["hygieneLogs"].dump(),
            R"([{"id":"H2","cameraName":"kitchen","zoneName":"Grill","violations":null,"syncedToPendrix":false,"snapshotBase64":"AAAA","occurredAt":"2026-03-02T11:00:00Z"},)"
            R"({"id":"H1","cameraName":"kitchen","zoneName":"Prep","violations":["hairnet"],"syncedToPendrix":true,"occurredAt":"2026-03-02T10:00:00Z"}])");
  EXPECT_EQ(v["vipLogs"].dump(),
            R"([{"id":"V1","personId":"P-1","guestName":"Ada","cameraName":"door","syncedToPendrix":false,"arrivedAt":"2026-03-02T09:00:00Z"}])");
  EXPECT_EQ(v["valetLogs"].dump(),
            R"([{"id":"L1","plateNumber":"KV 1234","cameraName":"drive","syncedToPendrix":true,"detectedAt":"2026-03-02T09:30:00Z"}])");
}

}  // namespace
}  // namespace vorn::backend
