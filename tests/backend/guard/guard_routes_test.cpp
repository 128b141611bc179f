/*
 * Drives the Guard rule and mask routes over HTTP and checks status, exact body and what ends up
 * in the state file. Most tests start a whole dashboard on a temporary root, send requests with
 * curl and read the rules back through the listing or from disk. Two tests go below that: one
 * calls the mask handler directly behind its access rule, the other mounts the rule routes on a
 * bare router. Rules and masks share one monitor and one state file, but differ in how they treat
 * names, ids, unknown keys and failed saves.
 */
#include "backend/guard/guard_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "backend/guard/guard_rules.hpp"
#include "backend/shell/router.hpp"
#include "http/server.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "pairing/routes.hpp"
#include "support/curl.hpp"
#include "support/log_capture.hpp"
#include "support/memory_files.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_root.hpp"
#include "support/time_zone.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::curl;
using vorn::testing::CurlAnswer;
using vorn::testing::TempRoot;

constexpr const char* InvalidRule = R"({"message":"Select a camera, area, schedule and valid sensitivity settings."})"
                                    "\n";

// The keys of a good rule in order; a case replaces values or adds keys.
std::string ruleBody(const std::map<std::string, std::string>& change = {}) {
  const std::vector<std::pair<std::string, std::string>> base = {
      {"camera", R"("front")"},
      {"name", R"("Safe")"},
      {"enabled", "true"},
      {"mode", R"("object")"},
      {"zone", R"({"x":0.1,"y":0.1,"w":0.8,"h":0.8})"},
      {"start", R"("23:00")"},
      {"end", R"("07:00")"},
      {"days", "[0,1,2,3,4,5,6]"},
      {"threshold", "20"},
      {"confirmSeconds", "5"},
      {"cooldownSeconds", "60"},
  };
  std::string out = "{";
  std::map<std::string, std::string> rest = change;
  for (const auto& [k, v] : base) {
    auto it = rest.find(k);
    // The text starts as "{", so a length above 1 means that a key was already written and a comma
    // is due.
    out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":") + (it == rest.end() ? v : it->second);
    // Used changes are taken out, which leaves just the additional keys for the loop below and
    // prevents a key from appearing twice.
    if (it != rest.end()) rest.erase(it);
  }
  for (const auto& [k, v] : rest) out += ",\"" + k + "\":" + v;
  return out + "}";
}

// The handler gets a pointer to sys, so sys must outlive the server. The member order sees to
// that: the server is destroyed before sys, and the temporary root goes last.
struct Dashboard {
  TempRoot root;
  platform::System sys = root.system();
  std::string state = root.dir().string() + "/state";
  std::unique_ptr<http::Server> server;
  std::string base;

  // `guardState`, when given, is Guard's state file as the router's services find it.
  explicit Dashboard(bool preview = false, std::vector<std::string> cameras = {"front", "yard"},
                     std::string_view guardState = {}) {
    // A camera counts as configured through its directory under /run in the temporary root. That
    // is why "front" and "yard" are accepted by default and "garage" is not.
    for (const std::string& c : cameras) std::filesystem::create_directories(root.path("/run/korvel-vorn-camera-" + c));
    // Must come before the handler is built, since the state is read then and a later write to the
    // file is not picked up.
    if (!guardState.empty()) writeState(guardState);
    DashboardOptions o;
    o.sys = &sys;
    o.stateDirectory = state;
    o.runtimeDirectory = "/tmp/elsewhere";
    server = std::make_unique<http::Server>(HandlerWithPairing(std::make_shared<testing::MemoryFiles>(), preview, nullptr, o));
    // Port 0 lets the system choose a free port, so tests can run side by side. The address
    // returned holds the real port and becomes the base of the URLs and of the page's own Origin.
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    base = "http://" + *addr;
  }
  ~Dashboard() { server->shutdown(); }

  // An origin of "own" stands for the dashboard's address, an empty one sends no Origin header,
  // and other text is sent as it is. With an empty type no Content-Type is given, but curl adds
  // its form type by itself when there is a body, so an empty type belongs with an empty body.
  CurlAnswer send(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& type = "application/json", const std::string& origin = "own") const {
    std::vector<std::string> args = {"-X", method, base + path};
    if (!type.empty()) args.insert(args.end(), {"-H", "Content-Type: " + type});
    if (origin == "own") args.insert(args.end(), {"-H", "Origin: " + base});
    else if (!origin.empty()) args.insert(args.end(), {"-H", "Origin: " + origin});
    // --data-binary sends the bytes unchanged. A body starting with "@" would be taken as a file
    // name by curl.
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    return curl(args);
  }
  CurlAnswer get(const std::string& path) const { return curl({base + path}); }
  // This is a real path for calls such as stat, whereas readState and writeState go through the
  // temporary root.
  std::string stateFile() const { return guardDirectory(state) + "/state.json"; }
  // The state file by its path below the temporary root.
  std::string readState() const { return root.read("/state/guard/state.json"); }
  void writeState(std::string_view text) const { root.write("/state/guard/state.json", text); }
  // If the listing does not parse, the test is marked as failed and an empty value is returned, so
  // the caller carries on without dereferencing a missing result.
  json::Value rules() const {
    auto v = json::Parse(get("/api/guard/rules").body);
    EXPECT_TRUE(v);
    return v ? (*v)["rules"] : json::Value();
  }
};

TEST(GuardRoutes, BadRulesAreRefusedAndNothingIsSaved) {
  std::string points1000 = "[";
  // A point takes 17 bytes, so with 999 commas and two brackets the list comes to 18001 bytes, far
  // past the 4096 of the first case.
  for (int i = 0; i < 1000; ++i) points1000 += std::string(i ? "," : "") + R"({"x":0.5,"y":0.5})";
  points1000 += "]";
  // The cases share one answer, whether the body is too long, is not JSON, has the wrong content
  // type or holds a bad value. The name limit counts bytes before trimming: 2 spaces, 77 letters
  // and 2 spaces make 81 and are refused although 77 would remain.
  struct Case {
    const char* what;
    std::string body;
    std::string type = "application/json";
  } cases[] = {
      {"over 4096 bytes", ruleBody({{"targetClasses", "[\"" + std::string(4100, 'p') + "\"]"}})},
      {"unknown key", ruleBody({{"colour", R"("red")"}})},
      {"name of 81 bytes", ruleBody({{"name", "\"" + std::string(81, 'n') + "\""}})},
      {"name of 81 bytes trimming shorter", ruleBody({{"name", "\"  " + std::string(77, 'n') + "  \""}})},
      {"name with a tab", ruleBody({{"name", R"("a\tb")"}})},
      {"polygon of 1000 points", ruleBody({{"zone", R"({"x":0,"y":0,"w":1,"h":1,"points":)" + points1000 + "}"}})},
      {"x outside 0..1", ruleBody({{"zone", R"({"x":-0.1,"y":0.1,"w":0.5,"h":0.5})"}})},
      {"w past the frame", ruleBody({{"zone", R"({"x":0.5,"y":0.1,"w":0.6,"h":0.5})"}})},
      {"w 0.049", ruleBody({{"zone", R"({"x":0.1,"y":0.1,"w":0.049,"h":0.5})"}})},
      {"NaN", ruleBody({{"zone", R"({"x":NaN,"y":0.1,"w":0.5,"h":0.5})"}})},
      {"start 24:00", ruleBody({{"start", R"("24:00")"}})},
      {"end 07:5", ruleBody({{"end", R"("07:5")"}})},
      {"days []", ruleBody({{"days", "[]"}})},
      {"days [7]", ruleBody({{"days", "[7]"}})},
      {"days [1,1]", ruleBody({{"days", "[1,1]"}})},
      {"days null", ruleBody({{"days", "null"}})},
      {"eight days", ruleBody({{"days", "[0,1,2,3,4,5,6,0]"}})},
      {"threshold with a fraction", ruleBody({{"threshold", "20.5"}})},
      {"threshold 81", ruleBody({{"threshold", "81"}})},
      {"mode unknown", ruleBody({{"mode", R"("people")"}})},
      {"camera name invalid", ruleBody({{"camera", R"("../front")"}})},
      {"not JSON", "camera=front"},
      {"content type with a charset", ruleBody(), "application/json; charset=utf-8"},
      {"form content type", ruleBody(), "application/x-www-form-urlencoded"},
  };
  Dashboard d;
  for (const Case& c : cases) {
    for (const char* method : {"POST"}) {
      auto a = d.send(method, "/api/guard/rules", c.body, c.type);
      EXPECT_EQ(a.status, 400) << c.what;
      EXPECT_EQ(a.body, InvalidRule) << c.what;
      EXPECT_EQ(a.header("Content-Type"), "application/json") << c.what;
      EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.what;
    }
  }
  // A refused request must not even create the state file, which is possible to check because no
  // good rule has been sent yet.
  EXPECT_FALSE(std::filesystem::exists(d.stateFile())) << "nothing saved";
  // The same bodies against an existing rule leave it as it was.
  auto made = d.send("POST", "/api/guard/rules", ruleBody());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = (*json::Parse(made.body))["id"];
  // The whole text is compared at the end, so a refused PUT that rewrote the file with different
  // content would be noticed too.
  const std::string saved = d.readState();
  for (const Case& c : cases) {
    // The id exists, so the 400 comes from the body and cannot be mistaken for the 404 of an
    // unknown rule.
    auto a = d.send("PUT", "/api/guard/rules/" + id, c.body, c.type);
    EXPECT_EQ(a.status, 400) << c.what;
    EXPECT_EQ(a.body, InvalidRule) << c.what;
  }
  EXPECT_EQ(d.readState(), saved);
}

TEST(GuardRoutes, RuleLifecycle) {
  Dashboard d;
  auto empty = d.get("/api/guard/rules");
  ASSERT_EQ(empty.status, 200) << empty.body;
  auto listing = json::Parse(empty.body);
  ASSERT_TRUE(listing);
  std::vector<std::string> keys;
  for (auto it = listing->begin(); it != listing->end(); ++it) keys.push_back(it.key());
  // The keys are compared in the order they are listed, so a new, missing or moved key fails the
  // test.
  EXPECT_EQ(keys, (std::vector<std::string>{"cloud", "now", "rules", "runtime", "timezone"}));
  // Comparing the encoded text tells an empty list from null, which a size check could not do.
  EXPECT_EQ(json::Encode((*listing)["rules"]), "[]");
  EXPECT_EQ(json::Encode((*listing)["runtime"]), "{}");

  // A name of 80 bytes that trims to 78 is kept trimmed; two polygon points are kept as sent.
  const std::string name78(78, 'n');
  // Four things are tried at once: an id chosen by the client is replaced, the name is trimmed, x
  // + w = 1.0000005 passes as a rounding excess, and the start "7:05" is accepted with a single
  // hour digit.
  auto a = d.send("POST", "/api/guard/rules",
                  ruleBody({{"id", R"("CHOSENBYCLIENTAAAAAAAAAAAA")"},
                            {"name", "\" " + name78 + " \""},
                            {"zone", R"({"x":0.5,"y":0,"w":0.5000005,"h":1,"points":[{"x":0,"y":0},{"x":1,"y":1}]})"},
                            {"start", R"("7:05")"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  auto rule = json::Parse(a.body);
  ASSERT_TRUE(rule);
  const std::string id = (*rule)["id"];
  EXPECT_TRUE(guardID().matches(id)) << id;
  EXPECT_NE(id, "CHOSENBYCLIENTAAAAAAAAAAAA");
  EXPECT_EQ((*rule)["name"], name78);
  // Pins the exact text, including key order and the final newline. The id comes first although
  // ruleBody sent it last, and "7:05" is returned as typed, not padded to "07:05".
  EXPECT_EQ(a.body, R"({"id":")" + id + R"(","camera":"front","name":")" + name78 +
                        R"(","enabled":true,"mode":"object","zone":{"x":0.5,"y":0,"w":0.5000005,"h":1,)"
                        R"("points":[{"x":0,"y":0},{"x":1,"y":1}]},"start":"7:05","end":"07:00",)"
                        R"("days":[0,1,2,3,4,5,6],"threshold":20,"confirmSeconds":5,"cooldownSeconds":60})"
                        "\n");

  struct stat st {};
  ASSERT_EQ(::stat(d.stateFile().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the file is readable and
  // writable by its owner alone, and the directory below is closed to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(guardDirectory(d.state).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(guardDirectory(d.state)))
    EXPECT_EQ(e.path().filename(), "state.json") << "no temporary file stays";

  auto second = d.send("POST", "/api/guard/rules", ruleBody({{"name", R"("Second")"}, {"camera", R"("yard")"}}));
  ASSERT_EQ(second.status, 200);
  const std::string secondID = (*json::Parse(second.body))["id"];

  // A PUT replaces in place, takes the path's id and keeps the list's order.
  auto put = d.send("PUT", "/api/guard/rules/" + id, ruleBody({{"id", "\"" + secondID + "\""}, {"enabled", "false"}}));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ((*json::Parse(put.body))["id"], id);
  json::Value rules = d.rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["id"], id);
  EXPECT_EQ(rules[0]["enabled"], false);
  EXPECT_EQ(rules[1]["name"], "Second");

  // The body is good, so the 404 is about the id. It is plain text here, unlike the JSON messages
  // of the other refusals.
  auto unknownPut = d.send("PUT", "/api/guard/rules/AAAAAAAAAAAAAAAAAAAAAAAAAA", ruleBody());
  EXPECT_EQ(unknownPut.status, 404);
  EXPECT_EQ(unknownPut.body, "404 page not found\n");
  // "garage" is a well-formed name without a camera directory. That is a conflict with the
  // appliance's state, 409, and not a bad body, 400.
  auto noCamera = d.send("POST", "/api/guard/rules", ruleBody({{"camera", R"("garage")"}}));
  EXPECT_EQ(noCamera.status, 409);
  EXPECT_EQ(noCamera.body, R"({"message":"Select a configured camera."})" "\n");

  auto del = d.send("DELETE", "/api/guard/rules/" + id, "", "");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"ok":true})" "\n");
  // Deleting twice is not treated as success: the second call finds no rule and answers 404.
  auto again = d.send("DELETE", "/api/guard/rules/" + id, "", "");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "404 page not found\n");
  rules = d.rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["id"], secondID);
}

TEST(GuardRoutes, ListingNamesTheLocalZone) {
  // In a POSIX zone string the sign is reversed, so CET-1 means one hour ahead of UTC. Summer time
  // runs from March to October, so the January time below is in standard time.
  testing::ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  Dashboard d;
  const auto at = *timefmt::ParseRFC3339("2026-01-15T11:30:00.25Z");
  // The clock can be replaced after the server is built because the handler works through the
  // pointer to sys. 11:30:00.25 UTC then becomes 12:30:00.25 with +01:00, and the fraction is
  // kept.
  d.sys.setClock([at] { return at; });
  auto v = json::Parse(d.get("/api/guard/rules").body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["timezone"], "CET UTC+01:00");
  EXPECT_EQ((*v)["now"], "2026-01-15T12:30:00.25+01:00");
  EXPECT_EQ((*v)["cloud"], "");
}

TEST(GuardRoutes, ChangesNeedTheDashboardsOwnOrigin) {
  Dashboard d;
  auto made = d.send("POST", "/api/guard/rules", ruleBody());
  ASSERT_EQ(made.status, 200);
  const std::string id = (*json::Parse(made.body))["id"];
  const std::string refused = R"({"message":"Open Guard on Vorn OS."})" "\n";
  for (const std::string& origin : {std::string(), std::string("http://evil.example"), "https://" + d.base.substr(7)}) {
    for (auto [method, path] : {std::pair{"POST", std::string("/api/guard/rules")},
                                std::pair{"PUT", "/api/guard/rules/" + id}, std::pair{"DELETE", "/api/guard/rules/" + id}}) {
      auto a = d.send(method, path, ruleBody(), "application/json", origin);
      EXPECT_EQ(a.status, 403) << method << " " << origin;
      EXPECT_EQ(a.body, refused) << method << " " << origin;
    }
  }
  // One rule is left, so neither the refused POSTs nor the refused DELETEs took effect.
  EXPECT_EQ(d.rules().size(), 1u);
  // Reading needs no Origin.
  EXPECT_EQ(d.get("/api/guard/rules").status, 200);
}

TEST(GuardRoutes, AtMostSixteenRules) {
  Dashboard d;
  std::string last;
  for (int i = 0; i < 16; ++i) {
    // The same body is sent each time and accepted, so equal rules are allowed and the count alone
    // sets the limit.
    auto a = d.send("POST", "/api/guard/rules", ruleBody());
    ASSERT_EQ(a.status, 200) << i;
    last = (*json::Parse(a.body))["id"];
  }
  auto full = d.send("POST", "/api/guard/rules", ruleBody());
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, R"({"message":"A maximum of 16 Guard areas is supported."})" "\n");
  // A PUT replaces a rule and does not add one, so it must keep working when the list is full.
  EXPECT_EQ(d.send("PUT", "/api/guard/rules/" + last, ruleBody({{"name", R"("Edited")"}})).status, 200);
  EXPECT_EQ(d.rules().size(), 16u);
}

TEST(GuardRoutes, Masks) {
  Dashboard d;
  EXPECT_EQ(d.get("/api/guard/masks").body, R"({"masks":[]})" "\n");
  const std::string three = R"("points":[{"x":0.1,"y":0.1},{"x":0.4,"y":0.1},{"x":0.2,"y":0.5}])";
  // The order of checks shows in the answers: text/plain from a foreign page gets 403, from the
  // page itself 400, so Origin is looked at before the content type. A body that cannot be taken
  // as a payload has another message than one with a bad camera or too few points.
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    std::string origin;
    int status;
    std::string answer;
  } refused[] = {
      {"two points", R"({"camera":"front","points":[{"x":0,"y":0},{"x":1,"y":1}]})", "application/json", "own", 400,
       "Provide a camera and at least 3 polygon points."},
      {"bad camera", R"({"camera":"Front",)" + three + "}", "application/json", "own", 400,
       "Provide a camera and at least 3 polygon points."},
      {"not JSON", "{", "application/json", "own", 400, "Invalid motion mask payload."},
      {"over 32 KiB", R"({"camera":"front","name":")" + std::string(33 * 1024, 'm') + "\"," + three + "}",
       "application/json", "own", 400, "Invalid motion mask payload."},
      {"cross-site form post", R"({"camera":"front",)" + three + "}", "text/plain", "http://evil.example", 403,
       "Open Guard on Vorn OS."},
      {"form post of the page itself", R"({"camera":"front",)" + three + "}", "text/plain", "own", 400,
       "Invalid motion mask payload."},
      {"kiosk request without Origin", R"({"camera":"front",)" + three + "}", "application/json", "", 403,
       "Open Guard on Vorn OS."},
  };
  for (const Case& c : refused) {
    auto a = d.send("POST", "/api/guard/masks", c.body, c.type, c.origin);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, R"({"message":")" + c.answer + "\"}\n") << c.what;
  }
  // None of the refused requests left a mask behind.
  EXPECT_EQ(d.get("/api/guard/masks").body, R"({"masks":[]})" "\n");

  // Masks are more lenient than rules: the unknown key "extra" is accepted, and a blank name
  // becomes "Motion Mask" where a rule would be refused.
  auto made = d.send("POST", "/api/guard/masks", R"({"camera":"front","name":"  ","extra":1,)" + three + "}");
  ASSERT_EQ(made.status, 201) << made.body;
  auto mask = json::Parse(made.body);
  const std::string id = (*mask)["id"];
  EXPECT_TRUE(guardID().matches(id));
  EXPECT_EQ((*mask)["name"], "Motion Mask");
  // An id sent by the client is kept and the name is not trimmed, both unlike rules.
  auto kept = d.send("POST", "/api/guard/masks", R"({"id":"mine","camera":"yard","name":" Tree ",)" + three + "}");
  ASSERT_EQ(kept.status, 201);
  EXPECT_EQ((*json::Parse(kept.body))["id"], "mine");
  EXPECT_EQ((*json::Parse(kept.body))["name"], " Tree ");
  auto listed = json::Parse(d.get("/api/guard/masks").body);
  ASSERT_EQ((*listed)["masks"].size(), 2u);

  // The refusal must leave the mask in place, which the successful DELETE right after it confirms.
  EXPECT_EQ(d.send("DELETE", "/api/guard/masks/" + id, "", "", "http://evil.example").status, 403);
  auto del = d.send("DELETE", "/api/guard/masks/" + id, "", "");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"deleted":true})" "\n");
  auto again = d.send("DELETE", "/api/guard/masks/" + id, "", "");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"message":"Motion mask not found."})" "\n");
  // "mine" directly after the bracket shows that the mask created before it was removed from the
  // saved file as well, not just from memory.
  EXPECT_NE(d.readState().find(R"("masks":[{"id":"mine")"),
            std::string::npos);
}

// Paired devices reach the masks through their own content mount, over TLS with the device
// the pairing check attached; the kiosk's browser must name the page's own Origin. The rule
// is the route row's, so the handler is taken behind it.
TEST(GuardRoutes, PairedDeviceMaskChanges) {
  TempRoot root;
  auto monitor = guardMonitor::open(root.system(), root.dir().string() + "/state");
  ASSERT_TRUE(monitor);
  const std::vector<RouteRow> rows = GuardContentRows();
  // The row is looked up by its pattern, so the test uses the access rule that the table really
  // holds and stops if the route is renamed.
  auto row = std::find_if(rows.begin(), rows.end(), [](const RouteRow& r) { return r.pattern == "POST /api/guard/masks"; });
  ASSERT_NE(row, rows.end());
  http::Handler masks = GuardedRoute(row->access, guardMasksHandler([monitor] { return monitor; }));
  // An empty role builds the request of the local browser: loopback, plain HTTP and no device.
  // With a role it builds one from a paired device over TLS. The returned status is the outcome of
  // access rule and handler together.
  const auto post = [&](std::string_view type, std::string_view origin, std::string_view deviceRole) {
    http::Request r("POST", "/api/guard/masks");
    if (deviceRole.empty()) {
      r.setRemoteAddr("127.0.0.1:51000");
      r.setHost("127.0.0.1:8787");
    } else {
      r.setRemoteAddr("192.0.2.10:51000");
      r.setHost("192.0.2.1:8443");
      r.setTls(true);
      pairing::AttachDevice(r, pairing::PairedDevice{"d1", "Paired", std::string(deviceRole)});
    }
    r.headers().set("Content-Type", std::string(type));
    if (!origin.empty()) r.headers().set("Origin", std::string(origin));
    r.setBody(R"({"camera":"front","points":[{"x":0,"y":0},{"x":1,"y":0},{"x":0,"y":1}]})");
    testing::RecordingWriter w;
    masks(w, r);
    return w.status();
  };
  // A phone needs no Origin but still needs the JSON content type, and a paired device with the
  // role "tv" may not change masks.
  EXPECT_EQ(post("application/json", "", "phone"), 201);
  EXPECT_EQ(post("text/plain", "", "phone"), 400);
  EXPECT_EQ(post("application/json", "", "tv"), 403);
  EXPECT_EQ(post("application/json", "http://evil.example", ""), 403);
  EXPECT_EQ(post("application/json", "", ""), 403);
  // Passes because the Origin matches the Host that the request carries, scheme included.
  EXPECT_EQ(post("application/json", "http://127.0.0.1:8787", ""), 201);
  // The monitor's state is guarded by its mutex, so it is locked even here. Two masks match the
  // two 201 answers above; the four refusals added nothing.
  std::lock_guard lock(monitor->mu);
  EXPECT_EQ(monitor->state.masks.size(), 2u);
}

TEST(GuardRoutes, FailedSavesRollRulesBackAndKeepMasks) {
  Dashboard d;
  ASSERT_EQ(d.get("/api/guard/rules").status, 200);  // the monitor exists, the file not yet
  // A directory in the file's place makes every rename over it fail.
  std::filesystem::create_directories(d.stateFile() + "/blocked");
  auto a = d.send("POST", "/api/guard/rules", ruleBody());
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"message":"Guard could not be saved."})" "\n");
  // The new rule is taken back when the save fails, so the listing never shows a rule that the
  // client was told was not saved.
  EXPECT_EQ(d.rules().size(), 0u);
  // Masks go the other way: the answer is 503 too, yet the new mask stays in the list.
  auto m = d.send("POST", "/api/guard/masks", R"({"camera":"front","points":[{"x":0,"y":0},{"x":1,"y":0},{"x":0,"y":1}]})");
  EXPECT_EQ(m.status, 503);
  EXPECT_EQ(m.body, R"({"message":"Could not save motion mask."})" "\n");
  EXPECT_EQ((*json::Parse(d.get("/api/guard/masks").body))["masks"].size(), 1u) << "kept in memory";
  for (const auto& e : std::filesystem::directory_iterator(guardDirectory(d.state)))
    EXPECT_EQ(e.path().filename(), "state.json") << "no temporary file stays";
}

TEST(GuardRoutes, DamagedStateMakesGuardUnavailable) {
  // The threshold is text where a number is expected, so the file is valid JSON but not valid
  // state.
  const std::string damaged = R"({"rules":[{"id":"X","camera":"front","threshold":"high"}]})";
  // The router's services open the monitor, so the file is read as the router is built.
  std::unique_ptr<Dashboard> built;
  std::vector<std::string> lines =
      testing::linesLoggedBy([&] { built = std::make_unique<Dashboard>(false, std::vector<std::string>{"front", "yard"}, damaged); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Guard state could not be read. Guard is unavailable."), std::string::npos);
  Dashboard& d = *built;
  auto a = d.get("/api/guard/rules");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"message":"Guard is unavailable on this appliance."})" "\n");
  EXPECT_EQ(d.send("POST", "/api/guard/rules", ruleBody()).status, 503);
  auto m = d.get("/api/guard/masks");
  EXPECT_EQ(m.status, 503);
  EXPECT_EQ(m.body, R"({"message":"Guard is unavailable."})" "\n");
  // No mask "x" exists, but the answer is 503 and not 404: whether Guard is available is settled
  // before the id is looked up.
  EXPECT_EQ(d.send("DELETE", "/api/guard/masks/x", "", "").status, 503);
  // Mending the file does not bring Guard back before a restart, and the file is left alone.
  d.writeState("{}");
  EXPECT_EQ(d.get("/api/guard/rules").status, 503);
  d.writeState(damaged);
  EXPECT_EQ(d.readState(), damaged);
}

TEST(GuardRoutes, NoGuardRouteInPreview) {
  Dashboard d(true);
  for (const char* path : {"/api/guard/rules", "/api/guard/masks"}) {
    auto a = d.get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
    // Any status but 200 will do for the POST, since the point is that no rule is accepted.
    EXPECT_NE(d.send("POST", path, ruleBody()).status, 200) << path;
  }
  // The state directory is missing too, so the requests in preview left nothing of Guard on disk.
  EXPECT_FALSE(std::filesystem::exists(guardDirectory(d.state)));
}

TEST(GuardRoutes, PhoneManagesRulesWithoutOrigin) {
  TempRoot root;
  platform::System sys = root.system();
  std::filesystem::create_directories(root.path("/run/korvel-vorn-camera-front"));
  http::Router router;
  // The routes are mounted without the dashboard's Origin rule and without the /api prefix. The
  // camera directory above is still needed, or the POST would be refused for an unconfigured
  // camera.
  guardManageRoutes(router, sys, guardMonitor::open(sys, root.dir().string() + "/state"));
  http::Server server(router.handler());
  auto addr = server.listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const std::string base = "http://" + *addr;
  auto a = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", ruleBody(), base + "/guard/rules"});
  EXPECT_EQ(a.status, 200) << a.body;
  const std::string id = (*json::Parse(a.body))["id"];
  EXPECT_EQ(curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", ruleBody(), base + "/guard/rules/" + id}).status, 200);
  auto list = json::Parse(curl({base + "/guard/rules"}).body);
  // Still one rule after the PUT, so it replaced the rule and did not add a second.
  EXPECT_EQ((*list)["rules"].size(), 1u);
  EXPECT_EQ(curl({"-X", "DELETE", base + "/guard/rules/" + id}).status, 200);
  server.shutdown();
}

}  // namespace
}  // namespace vorn::backend
