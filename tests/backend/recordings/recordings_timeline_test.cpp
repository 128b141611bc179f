/*
 * Checks how stored detections become recording markers and birdseye tiles, both by direct calls
 * and over HTTP. Two in-memory sources hold the AI rows and guard incidents, and sourcesOf hands
 * them to the code under test as callbacks. The merge tests compare the serialised JSON as a
 * whole, so field order, omitted fields and sort order are all checked. The route test covers the
 * answers when there are no sources.
 */
#include "backend/recordings/recordings_timeline.hpp"

#include <gtest/gtest.h>

#include "backend/live_fixture.hpp"
#include "support/curl.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

using live_testing::RuntimeFixture;
using live_testing::Served;
using namespace std::chrono_literals;

// Filters by camera only. The label, text and limit are recorded in asked but not applied, so rows
// come back in stored order and the sorting seen in the tests is done by the timeline.
class StoredAI : public AIEventSource {
 public:
  std::vector<AIEventRow> rows;
  std::vector<std::string> asked;
  std::vector<AIEventRow> query(const std::string& camera, const std::string& label, const std::string& q,
                                int limit) override {
    asked.push_back(camera + "|" + label + "|" + q + "|" + std::to_string(limit));
    std::vector<AIEventRow> out;
    for (const AIEventRow& r : rows)
      if (camera.empty() || r.camera == camera) out.push_back(r);
    return out;
  }
};

class StoredGuard : public GuardIncidentSource {
 public:
  std::vector<GuardIncident> kept;
  std::vector<GuardIncident> incidents() override { return kept; }
};

// The callbacks hold bare pointers, so both sources must outlive the result. A null pointer stands
// for a source that is not there.
DetectionSources sourcesOf(StoredAI* ai, StoredGuard* guard) {
  return {[ai]() -> AIEventSource* { return ai; }, [guard]() -> GuardIncidentSource* { return guard; }};
}

// Dereferences the parse result without a check, so pass only well-formed RFC 3339 text.
std::chrono::system_clock::time_point at(std::string_view t) { return *timefmt::ParseRFC3339(t); }

TEST(Timeline, MarkerStyles) {
  struct Case {
    // Spaces around the label and its case do not matter, while an unknown or empty label falls
    // back to guard_breach.
    std::string label, kind, color;
  } cases[] = {{" Car ", "vehicle", "#f59e0b"}, {"truck", "vehicle", "#f59e0b"}, {"MOTORCYCLE", "vehicle", "#f59e0b"},
               {"person", "person", "#06b6d4"}, {"dog", "guard_breach", "#ef4444"}, {"", "guard_breach", "#ef4444"}};
  for (const Case& c : cases) EXPECT_EQ(markerStyle(c.label), std::pair(c.kind, c.color)) << c.label;
}

TEST(Timeline, MergesBothSourcesNewestFirstAndOnlyOnceEach) {
  StoredAI ai;
  ai.rows = {{"E2", "door", " Car ", "AB12CDE", "", 0.91, "2026-05-01T10:00:03Z"},
             {"E1", "yard", "person", "", "Sam", 0, "2026-05-01T10:00:01Z"}};
  StoredGuard guard;
  // E1 is in both sources: 11:00:00+01:00 is 10:00:00Z, a second before the AI row, and the AI row
  // is the one kept. G1 at 12:00:02.7+02:00 is 10:00:02.7Z, which sorts between E2 and E1 and
  // prints without its fraction.
  guard.kept = {{"E1", "yard", "Gate rule", at("2026-05-01T11:00:00+01:00"), "motion", "", 0, "", ""},
                {"G1", "door", "Door rule", at("2026-05-01T12:00:02.7+02:00"), "motion", "", 0.5, "", ""},
                {"G2", "yard", "Yard rule", at("2026-05-01T10:00:04Z"), "object", "dog", 0, "", ""}};
  auto all = recordingsTimeline(sourcesOf(&ai, &guard), "");
  std::string joined;
  for (const auto& m : all) joined += m.toJson().text() + "\n";
  // Empty plates and faces and a zero confidence are left out. An incident without an object label
  // shows its rule name, and " Car " keeps its spaces although its style was matched without them.
  EXPECT_EQ(joined,
            "{\"id\":\"G2\",\"camera\":\"yard\",\"kind\":\"guard_breach\",\"color\":\"#ef4444\",\"label\":\"dog\",\"at\":\"2026-05-01T10:00:04Z\"}\n"
            "{\"id\":\"E2\",\"camera\":\"door\",\"kind\":\"vehicle\",\"color\":\"#f59e0b\",\"label\":\" Car \",\"plate\":\"AB12CDE\",\"confidence\":0.91,\"at\":\"2026-05-01T10:00:03Z\"}\n"
            "{\"id\":\"G1\",\"camera\":\"door\",\"kind\":\"guard_breach\",\"color\":\"#ef4444\",\"label\":\"Door rule\",\"confidence\":0.5,\"at\":\"2026-05-01T10:00:02Z\"}\n"
            "{\"id\":\"E1\",\"camera\":\"yard\",\"kind\":\"person\",\"color\":\"#06b6d4\",\"label\":\"person\",\"faceLabel\":\"Sam\",\"at\":\"2026-05-01T10:00:01Z\"}\n");
  EXPECT_EQ(ai.asked, (std::vector<std::string>{"||" "|150"}));
  auto door = recordingsTimeline(sourcesOf(&ai, &guard), "door");
  ASSERT_EQ(door.size(), 2u);
  // The guard source returns every incident whatever the camera, so the timeline itself has to
  // drop G2.
  EXPECT_EQ(door[0].ID, "E2");
  EXPECT_EQ(door[1].ID, "G1");
  EXPECT_TRUE(recordingsTimeline(NoDetectionSources(), "").empty());
}

TEST(Timeline, RoutesAnswerEmptyListsWithoutSources) {
  RuntimeFixture f;
  Served s;
  s.handle("GET /api/recordings/timeline", recordingsTimelineHandler(NoDetectionSources()));
  s.handle("GET /api/live/birdseye", birdseyeHandler(f.sys, f.stateDir, NoDetectionSources()));
  s.start();
  auto t = testing::curl({s.url("/api/recordings/timeline?camera=%20door%20")});
  EXPECT_EQ(t.body, "{\"markers\":[]}\n");
  EXPECT_EQ(t.header("Cache-Control"), "no-store");
  EXPECT_EQ(t.header("Content-Type"), "application/json");
  // Added after the handler was built, and yard before door, so the answer shows a lookup at
  // request time and an order by name.
  f.camera("yard");
  f.camera("door");
  EXPECT_EQ(testing::curl({s.url("/api/live/birdseye")}).body,
            "{\"cameras\":[{\"camera\":\"door\",\"activeDetection\":false,\"priority\":0},"
            "{\"camera\":\"yard\",\"activeDetection\":false,\"priority\":0}]}\n");
}

TEST(Birdseye, ActiveCamerasFirstWithTheirNewestIncident) {
  RuntimeFixture f;
  f.fixClock();
  f.camera("b-cam");
  f.camera("a-cam");
  f.camera("c-cam");
  StoredGuard guard;
  // An incident exactly 30 s old still makes b-cam active, while 31 s leaves c-cam inactive. The
  // older car on b-cam is ignored, and "gone" is listed though no such camera was added. This
  // needs the clock fixed above.
  guard.kept = {{"1", "c-cam", "r", f.now - 31s, "motion", "", 0, "", ""},
                {"2", "b-cam", "r", f.now - 30s, "object", "person", 0, "", ""},
                {"3", "b-cam", "r", f.now - 600s, "object", "car", 0, "", ""},
                {"4", "gone", "r", f.now - 3600s, "motion", "", 0, "", ""}};
  auto cams = birdseyeCameras(f.sys, f.stateDir, sourcesOf(nullptr, &guard));
  std::string joined;
  for (const auto& c : cams) joined += c.toJson().text() + "\n";
  const std::string t1 = timefmt::FormatRFC3339(f.now - 31s), t2 = timefmt::FormatRFC3339(f.now - 30s),
                    t4 = timefmt::FormatRFC3339(f.now - 3600s);
  EXPECT_EQ(joined, "{\"camera\":\"b-cam\",\"activeDetection\":true,\"lastLabel\":\"person\",\"lastEventAt\":\"" + t2 + "\",\"priority\":100}\n"
                    "{\"camera\":\"a-cam\",\"activeDetection\":false,\"priority\":0}\n"
                    "{\"camera\":\"c-cam\",\"activeDetection\":false,\"lastLabel\":\"motion\",\"lastEventAt\":\"" + t1 + "\",\"priority\":0}\n"
                    "{\"camera\":\"gone\",\"activeDetection\":false,\"lastLabel\":\"motion\",\"lastEventAt\":\"" + t4 + "\",\"priority\":0}\n");
  guard.kept.push_back({"5", "a-cam", "r", f.now + 5s, "motion", "", 0, "", ""});
  EXPECT_EQ(birdseyeCameras(f.sys, f.stateDir, sourcesOf(nullptr, &guard))[0].Camera, "a-cam")
      << "a time in the future counts as recent; ties by name";
}

}  // namespace
}  // namespace vorn::backend
