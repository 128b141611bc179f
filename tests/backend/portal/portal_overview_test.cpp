/*
 * Drives the portal's overview and protective-equipment rule routes through a running dashboard.
 * Each test starts its own dashboard, so settings, stored rules and events do not carry over
 * between them. The overview tests cover who may read, then the answer's shape with and without an
 * AI event store. The rule tests post JSON, compare the echoed text byte for byte, and look at the
 * stored rows or the list to see what was kept.
 */
#include "backend/portal/portal_overview.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/ai/ai_event_store.hpp"
#include "portal_overview_fixture.hpp"

namespace vorn::backend {
namespace {

using portaltest::PortalDashboard;

// Must equal the apiKey in the fixture's default settings and in the link-off settings below, or
// the accepted cases turn into 401.
constexpr const char* Key = "pk_live_0123456789abcdef";
const std::string Unauthorized = "{\"message\":\"Unauthorized portal API request.\"}\n";

TEST(PortalOverview, WhoMayRead) {
  struct access {
    std::string name;
    std::string settings;
    std::vector<std::string> headers;
    std::string origin;  // "own": the dashboard's own
    int status;
  };
  const std::string on = portaltest::LinkOn;
  const std::string off = R"({"enabled": false, "apiKey": "pk_live_0123456789abcdef"})";
  // A key counts only when it matches whole, so one character more or a shorter prefix is refused,
  // though blanks around it are ignored. When both headers are present, X-Pendrix-Key decides
  // alone. With the link off the right key is refused, but the dashboard's own origin still gets
  // in.
  for (const access& c : std::vector<access>{
           {"the key in X-Pendrix-Key", on, {std::string("X-Pendrix-Key:  ") + Key + " "}, "", 200},
           {"bearer in any case with blanks", on, {std::string("Authorization:  bEaReR   ") + Key + "  "}, "", 200},
           {"a wrong X-Pendrix-Key wins over a right bearer", on,
            {"X-Pendrix-Key: wrong", std::string("Authorization: Bearer ") + Key}, "", 401},
           {"a key that only starts right", on, {std::string("X-Pendrix-Key: ") + Key + "0"}, "", 401},
           {"a key's prefix", on, {"X-Pendrix-Key: pk_live_0123456789"}, "", 401},
           {"another scheme", on, {std::string("Authorization: Basic ") + Key}, "", 401},
           {"Bearer without the blank", on, {std::string("Authorization: Bearer") + Key}, "", 401},
           {"nothing presented", on, {}, "", 401},
           {"the right key with the link off", off, {std::string("X-Pendrix-Key: ") + Key}, "", 401},
           {"the dashboard itself with the link off", off, {}, "own", 200},
           {"another site's page", off, {}, "http://evil.example", 401},
           {"no key stored: an empty one matches nothing", R"({"enabled": true})", {"X-Pendrix-Key: "}, "", 401},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh server per case takes a new port, so the own origin can be filled in only after this
    // line.
    PortalDashboard d(c.settings);
    std::vector<std::string> headers = c.headers;
    if (c.origin == "own") headers.push_back("Origin: " + d.base);
    else if (!c.origin.empty()) headers.push_back("Origin: " + c.origin);
    auto answer = d.get("/api/integrations/pendrix/portal", headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Checked before looking at the status, so refusals must carry the same type and no-store
    // headers as answers.
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    if (c.status == 401) EXPECT_EQ(answer.body, Unauthorized);
  }
}

TEST(PortalOverview, SummaryWithoutTheAIStore) {
  PortalDashboard d;
  auto answer = d.get("/api/integrations/pendrix/portal", {std::string("X-Pendrix-Key: ") + Key});
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto v = json::Parse(answer.body);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  // Compares the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"addons", "deviceId", "enrolledFaces", "faces", "pendrix", "recentAIEvents"}));
  EXPECT_EQ((*v)["deviceId"], computeHardwareDeviceID(d.sys));
  EXPECT_EQ((*v)["enrolledFaces"], 0);
  EXPECT_EQ((*v)["faces"].dump(), "[]");
  // Without an AI store the value is null, not an empty list, while the faces above are an empty
  // list.
  EXPECT_TRUE((*v)["recentAIEvents"].is_null());
  EXPECT_EQ((*v)["pendrix"]["apiKey"], "pk_live_01***");
  EXPECT_EQ((*v)["pendrix"]["hmacSecret"], "whsec_0123***");
  EXPECT_EQ((*v)["pendrix"]["tenantId"], "T-1");
  EXPECT_TRUE((*v)["addons"].is_array());
  EXPECT_GT((*v)["addons"].size(), 0u);
  EXPECT_TRUE((*v)["addons"][0].contains("status"));
  // The dashboards' tables exist once the overview was read.
  EXPECT_EQ(d.select("SELECT name FROM sqlite_master WHERE name IN ('attendance_logs', 'industrial_ppe_logs') ORDER BY name").size(), 2u);
}

TEST(PortalOverview, FacesWithoutEmbeddingsAndTheNewestAIEvents) {
  PortalDashboard d(portaltest::LinkOn, true);
  aiEventStore& store = *d.ai->store();
  ASSERT_TRUE(store.addKnownFace("Grace Hopper", {0.1, 0.2, 0.3}));
  ASSERT_TRUE(store.upsertKnownFace("P-7", "Ada Lovelace", {0.3, 0.2, 0.1}));
  // Records 105 events one second apart, ids E1000 to E1104. The overview gives the newest 100, so
  // E1104 comes first, E1005 last, and the five oldest are left out. The last event has i = 104,
  // which is 1 minute 44 seconds: 10:01:44. It alone carries a plate and a face.
  for (int i = 0; i < 105; i++) {
    aiEventRecord r;
    r.id = "E" + std::to_string(1000 + i);
    r.camera = "gate";
    r.label = "car";
    r.confidence = 0.5;
    r.plate = i == 104 ? "KV1234" : "";
    r.faceLabel = i == 104 ? "Ada Lovelace" : "";
    char at[32];
    std::snprintf(at, sizeof at, "2026-03-02T10:%02d:%02dZ", i / 60, i % 60);
    r.createdAt = at;
    store.record(r);
  }
  const json::Value v = *json::Parse(d.get("/api/integrations/pendrix/portal", {"Origin: " + d.base}).body);
  EXPECT_EQ(v["enrolledFaces"], 2);
  ASSERT_EQ(v["faces"].size(), 2u);
  for (const json::Value& f : v["faces"]) EXPECT_FALSE(f.contains("embedding")) << f.dump();
  // Ada was added second but is listed first. Grace was added without a person id, and her entry
  // then has no such key at all instead of an empty one.
  EXPECT_EQ(v["faces"][0]["personId"], "P-7");
  EXPECT_FALSE(v["faces"][1].contains("personId"));
  ASSERT_EQ(v["recentAIEvents"].size(), 100u);
  EXPECT_EQ(v["recentAIEvents"][0].dump(),
            R"({"id":"E1104","camera":"gate","zoneName":"","label":"car","plateText":"KV1234","faceLabel":"Ada Lovelace",)"
            R"("ppeViolations":"","confidence":0.5,"occurredAt":"2026-03-02T10:01:44Z"})");
  EXPECT_EQ(v["recentAIEvents"][99]["id"], "E1005");
}

TEST(PortalPPERules, ListSaveAndReplace) {
  PortalDashboard d;
  EXPECT_EQ(d.get("/api/integrations/pendrix/ppe-rules").body, "[]\n");
  // The blanks around line-3 must come back unchanged, and the unknown member extra must not come
  // back at all.
  const std::string rule = R"({"cameraName":" line-3 ","zoneName":"Welding","shiftName":"All Shifts","requiredPpe":["helmet","gloves"],"extra":true})";
  auto first = d.send("POST", "/api/integrations/pendrix/ppe-rules", rule);
  ASSERT_EQ(first.status, 200) << first.body;
  auto saved = json::Parse(first.body);
  ASSERT_TRUE(saved);
  const std::string id = (*saved)["id"].get<std::string>();
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(first.body, R"({"id":")" + id +
                            R"(","cameraName":" line-3 ","zoneName":"Welding","shiftName":"All Shifts","requiredPpe":["helmet","gloves"]})"
                            "\n");
  // Without an id a second rule is made; without equipment it is listed with null.
  ASSERT_EQ(d.send("POST", "/api/integrations/pendrix/ppe-rules", R"({"cameraName":"dock"})").status, 200);
  ASSERT_EQ(d.send("POST", "/api/integrations/pendrix/ppe-rules", rule).status, 200);
  // The column holds the JSON text null, which the list below returns as null; the rule saved with
  // an empty list keeps [].
  EXPECT_EQ(d.select("SELECT required_ppe_json FROM pendrix_ppe_rules WHERE camera_name = 'dock'"),
            (std::vector<std::vector<std::string>>{{"null"}}));
  // With the first rule's id it is replaced.
  ASSERT_EQ(d.send("POST", "/api/integrations/pendrix/ppe-rules",
                   R"({"id":")" + id + R"(","cameraName":"line-4","zoneName":"","shiftName":"Night","requiredPpe":[]})")
                .status,
            200);
  const json::Value list = d.getJson("/api/integrations/pendrix/ppe-rules");
  // The first rule, the dock and the second copy made without an id: replacing by id added no
  // fourth row.
  ASSERT_EQ(list.size(), 3u);
  // The search does not rely on the list's order, and counting shows that the id occurs once
  // instead of stopping at the first match.
  int found = 0;
  for (const json::Value& r : list) {
    if (r["id"] == id) {
      found++;
      EXPECT_EQ(r.dump(), R"({"id":")" + id + R"(","cameraName":"line-4","zoneName":"","shiftName":"Night","requiredPpe":[]})");
    }
    if (r["cameraName"] == "dock") EXPECT_TRUE(r["requiredPpe"].is_null());
  }
  EXPECT_EQ(found, 1);
}

TEST(PortalPPERules, Refusals) {
  PortalDashboard d;
  struct refusal {
    std::string body, type, origin;
    int status;
    std::string answer;
  };
  const std::string required = "{\"message\":\"cameraName is required\"}\n";
  // A blank or missing camera, equipment that is not a list and a body that does not parse share
  // one message. A wrong type gives 415. A foreign origin and a missing one both give 403; their
  // empty answer means the body is not compared.
  for (const refusal& r : std::vector<refusal>{
           {R"({"cameraName":"   "})", "application/json", "own", 400, required},
           {R"({"zoneName":"Welding"})", "application/json", "own", 400, required},
           {R"({"cameraName":"line","requiredPpe":"helmet"})", "application/json", "own", 400, required},
           {"[", "application/json", "own", 400, required},
           {R"({"cameraName":"line"})", "text/plain", "own", 415, "{\"message\":\"Send the request as JSON.\"}\n"},
           {R"({"cameraName":"line"})", "application/json", "http://evil.example", 403, ""},
           {R"({"cameraName":"line"})", "application/json", "", 403, ""},
       }) {
    SCOPED_TRACE(r.body + " " + r.type + " " + r.origin);
    auto a = d.send("POST", "/api/integrations/pendrix/ppe-rules", r.body, r.type, r.origin);
    EXPECT_EQ(a.status, r.status) << a.body;
    if (!r.answer.empty()) EXPECT_EQ(a.body, r.answer);
  }
  // No refused request may have left a row behind.
  EXPECT_EQ(d.get("/api/integrations/pendrix/ppe-rules").body, "[]\n");

  // A store that cannot be opened: the state directory is a file.
  PortalDashboard broken("");
  // The constructor has already made the directory and started the server, so the directory is
  // swapped for a file under a running dashboard. The store must then fail to open and the route
  // must answer 500.
  std::filesystem::remove_all(broken.state);
  std::ofstream(broken.state) << "not a directory";
  auto a = broken.get("/api/integrations/pendrix/ppe-rules");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"message\":\"Integration store unavailable.\"}\n");
}

}  // namespace
}  // namespace vorn::backend
