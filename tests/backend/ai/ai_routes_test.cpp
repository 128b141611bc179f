/*
 * These tests drive the face and AI event routes over real HTTP: each one builds a Dashboard,
 * which starts a server on loopback, and talks to it through curl. Requests pass through the same
 * handler that serves the dashboard, so status codes, headers and exact body text are checked as a
 * browser would get them. Where an answer leaves something out, such as a face's embedding, the
 * test reads the shared AI stage's store directly. Rows and faces live in the test's own temporary
 * folder, so no test sees another's data.
 */
#include "backend/ai/ai_routes.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/shell/router.hpp"
#include "backend/users/addon_installer.hpp"
#include "crypto/encoding.hpp"
#include "http/server.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "support/curl.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::curl;
using vorn::testing::CurlAnswer;
using vorn::testing::FakeProgram;
using vorn::testing::TempRoot;
namespace paths = platform::paths;

// The appliance dashboard on a loopback port with an AI stage of its own, rooted in a
// temporary folder, the "face" add-on installed.
struct Dashboard {
  // Declaration order matters: sys, state and the installer are built from root, and the stage and
  // server from those. Members are destroyed in reverse, so the temporary folder goes last.
  TempRoot root;
  platform::System sys = root.system();
  std::string state = (root.dir() / "state").string();
  AddonInstaller installer{AddonSettings{.sys = &sys, .stateDirectory = state}};
  std::shared_ptr<aiStage> ai;
  std::unique_ptr<http::Server> server;
  std::string base;

  // With withStage false the ai pointer stays null and is handed to the server like that, which is
  // the case of a dashboard without an AI stage.
  explicit Dashboard(bool withStage = true) {
    std::filesystem::create_directories(state);
    installer.writeState("face", "installed");
    if (withStage) ai = std::make_shared<aiStage>(aiSettings{.sys = &sys, .stateDirectory = state, .addons = InstalledAddons(installer)});
    DashboardOptions o;
    o.sys = &sys;
    o.stateDirectory = state;
    o.runtimeDirectory = "/tmp/elsewhere";
    o.ai = ai;
    server = std::make_unique<http::Server>(HandlerWithPairing(std::make_shared<testing::MemoryFiles>(), false, nullptr, o));
    // Port 0 asks the system for a free port, so tests can run side by side. listen returns the
    // address really bound, and base must be built from that.
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    base = "http://" + *addr;
  }
  // The body of a destructor runs before any member is destroyed, so the server stops while the
  // stage, the settings and the folder its handlers use still exist.
  ~Dashboard() { server->shutdown(); }

  // origin has three forms: "own" sends the dashboard's own address, an empty string sends no
  // Origin header, and other text is sent as it stands. An empty type leaves out the Content-Type
  // option.
  CurlAnswer send(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& type = "application/json", const std::string& origin = "own") const {
    std::vector<std::string> args = {"-X", method, base + path};
    if (!type.empty()) args.insert(args.end(), {"-H", "Content-Type: " + type});
    if (origin == "own") args.insert(args.end(), {"-H", "Origin: " + base});
    else if (!origin.empty()) args.insert(args.end(), {"-H", "Origin: " + origin});
    // Bodies go through a file: an argument of the size of a photo is more than exec takes.
    const std::string file = root.write("/body", body);
    // --data-binary sends the file byte for byte, where curl's plain --data would strip line
    // breaks. An empty body adds no data option at all.
    if (!body.empty()) args.insert(args.end(), {"--data-binary", "@" + file});
    return curl(args);
  }
  CurlAnswer get(const std::string& path) const { return curl({base + path}); }
  // An answer that does not parse becomes a null value, which also counts as empty, so the
  // expectation here is what tells a broken answer from an empty list.
  json::Value faces() const {
    auto v = json::Parse(get("/api/guard/faces").body);
    EXPECT_TRUE(v);
    return v ? (*v)["faces"] : json::Value();
  }
};

// Builds the whole error body, final newline included, for exact comparison. The text is not
// escaped, so it must hold no quotes or backslashes.
std::string message(std::string_view text) { return R"({"message":")" + std::string(text) + "\"}\n"; }

TEST(AIRoutes, EnrolListAndRemoveFaces) {
  Dashboard d;
  EXPECT_EQ(d.get("/api/guard/faces").body, "{\"faces\":[]}\n");

  // The padded name must come back trimmed as "Ada", and the unknown field "extra" must not cause
  // a refusal.
  auto made = d.send("POST", "/api/guard/faces", R"({"name":"  Ada  ","embedding":[1,0,0],"extra":true})");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.header("Content-Type"), "application/json");
  EXPECT_EQ(made.header("Cache-Control"), "no-store");
  auto face = json::Parse(made.body);
  ASSERT_TRUE(face);
  EXPECT_EQ((*face)["name"], "Ada");
  EXPECT_FALSE(face->contains("embedding")) << made.body;
  EXPECT_FALSE(face->contains("personId"));
  const std::string id = (*face)["id"];

  json::Value listed = d.faces();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_FALSE(listed[0].contains("embedding"));
  ASSERT_NE(d.ai->store(), nullptr);
  // The routes never show the embedding in these answers, so the stored numbers can only be
  // compared through the store itself.
  EXPECT_EQ(d.ai->store()->listKnownFaces()[0].embedding, (std::vector<double>{1, 0, 0})) << "stored unchanged";

  auto removed = d.send("DELETE", "/api/guard/faces/" + id, "", "");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"deleted\":true}\n");
  // Removing the same id twice tells a real deletion from an unconditional success: the second try
  // finds nothing and gets 404.
  auto again = d.send("DELETE", "/api/guard/faces/" + id, "", "");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, message("Known face not found."));
}

TEST(AIRoutes, EnrolmentFromAPhotoRunsTheFaceProgram) {
  Dashboard d;
  FakeProgram face(d.root, paths::OnnxFace, "cat > \"$0.stdin\"; echo '[0.25, 0.5]'");
  const std::string photo = "\xff\xd8\xff photo bytes";
  auto made = d.send("POST", "/api/guard/faces", R"({"name":"Grace","imageBase64":")" + crypto::Base64Encode(photo) + "\"}");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(d.root.read(std::string(paths::OnnxFace) + ".stdin"), photo) << "the whole photo";
  EXPECT_EQ(d.ai->store()->listKnownFaces()[0].embedding, (std::vector<double>{0.25, 0.5}));

  // Both given: the embedding is used and the program never runs.
  const std::size_t calls = face.calls().size();
  made = d.send("POST", "/api/guard/faces",
                R"({"name":"Both","embedding":[1],"imageBase64":")" + crypto::Base64Encode(photo) + "\"}");
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(face.calls().size(), calls);

  // A face program with no answer, or a photo that is not base64, gives no embedding.
  face.setBody("cat > /dev/null; echo '[]'");
  made = d.send("POST", "/api/guard/faces", R"({"name":"Grace","imageBase64":")" + crypto::Base64Encode(photo) + "\"}");
  EXPECT_EQ(made.status, 400);
  EXPECT_EQ(made.body, message("Provide a face embedding or imageBase64."));
  EXPECT_EQ(d.send("POST", "/api/guard/faces", R"({"name":"Grace","imageBase64":"***"})").status, 400);
}

TEST(AIRoutes, BadEnrolmentsAreRefusedAndNothingIsSaved) {
  // The defaults describe the commonest refusal, so a row names only what differs from a JSON
  // request of the dashboard's own that gets 400 and the payload message.
  struct Case {
    const char* what;
    std::string body;
    std::string type = "application/json";
    std::string origin = "own";
    int status = 400;
    std::string answer = message("Invalid face enrollment payload.");
  };
  // Apart from the one thing it names, each oversized, wrongly typed or foreign request is a valid
  // enrolment. The padding alone is 2 << 20 = 2,097,152 bytes, so the JSON around it takes the
  // body over the limit.
  const std::vector<Case> cases = {
      {"not JSON", "name=Ada"},
      {"embedding of text", R"({"name":"Ada","embedding":["x"]})"},
      {"over 2 MiB", R"({"name":"Ada","embedding":[1],"pad":")" + std::string(2 << 20, 'p') + "\"}"},
      {"form content type", R"({"name":"Ada","embedding":[1]})", "application/x-www-form-urlencoded"},
      {"content type with a charset", R"({"name":"Ada","embedding":[1]})", "application/json; charset=utf-8"},
      {"blank name", R"({"name":"   ","embedding":[1]})", "application/json", "own", 400, message("Provide a person name.")},
      {"no embedding", R"({"name":"Ada"})", "application/json", "own", 400,
       message("Provide a face embedding or imageBase64.")},
      {"another site", R"({"name":"Ada","embedding":[1]})", "application/json", "http://evil.example", 403,
       message("Open the AI workspace on Vorn OS.")},
      {"no Origin", R"({"name":"Ada","embedding":[1]})", "application/json", "", 403,
       message("Open the AI workspace on Vorn OS.")},
  };
  // One dashboard serves the whole table, so the single check for an empty list afterwards covers
  // every refused row.
  Dashboard d;
  for (const Case& c : cases) {
    auto a = d.send("POST", "/api/guard/faces", c.body, c.type, c.origin);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.answer) << c.what;
  }
  EXPECT_TRUE(d.faces().empty());

  // This face is put in through the store, past the routes, so that the foreign DELETE has a real
  // target: 403 must come with the face still listed.
  ASSERT_TRUE(d.ai->store()->addKnownFace("Kept", {1}));
  const std::string id = d.faces()[0]["id"];
  EXPECT_EQ(d.send("DELETE", "/api/guard/faces/" + id, "", "", "http://evil.example").status, 403);
  EXPECT_EQ(d.faces().size(), 1u);
}

TEST(AIRoutes, WithoutAStoreEveryFaceRouteAnswers503) {
  for (bool withStage : {false, true}) {
    Dashboard d(withStage);
    // A file where the store's directory would be: the store cannot open.
    std::filesystem::remove_all(d.state);
    d.root.write("/state", "not a directory");
    for (auto [method, path] : {std::pair{"GET", "/api/guard/faces"}, {"POST", "/api/guard/faces"}, {"DELETE", "/api/guard/faces/X"}}) {
      // The POST carries a complete enrolment and the requests use the dashboard's own origin, so
      // neither a 400 nor a 403 can stand in for the expected 503.
      auto a = d.send(method, path, std::string(method) == "POST" ? R"({"name":"Ada","embedding":[1]})" : "");
      EXPECT_EQ(a.status, 503) << method << " " << path;
      EXPECT_EQ(a.body, message("AI store unavailable.")) << method;
    }
    // The event list treats a missing store differently from the face routes: it answers with an
    // empty list.
    EXPECT_EQ(d.get("/api/guard/ai/events").body, "{\"events\":[]}\n");
  }
}

aiEventRecord event(std::string id, std::string camera, std::string createdAt, std::string label, std::string plate = "") {
  aiEventRecord r;
  r.id = std::move(id);
  r.ruleId = "RULE";
  r.camera = std::move(camera);
  r.label = std::move(label);
  r.confidence = 0.5;
  r.plate = std::move(plate);
  r.createdAt = std::move(createdAt);
  return r;
}

TEST(AIRoutes, EventsAndTheTimelineReadTheStore) {
  Dashboard d;
  d.ai->recordAIEvent(event("AAAAAAAAAAAAAAAAAAAAAAAAAA", "front", "2026-03-01T10:00:00Z", "car", "ABC123"));
  d.ai->recordAIEvent(event("BBBBBBBBBBBBBBBBBBBBBBBBBB", "yard", "2026-03-01T11:00:00Z", "person"));

  auto all = json::Parse(d.get("/api/guard/ai/events").body);
  ASSERT_TRUE(all);
  ASSERT_EQ((*all)["events"].size(), 2u);
  // The 11:00 yard event comes before the 10:00 front event: newest first.
  EXPECT_EQ((*all)["events"][0]["camera"], "yard");
  // The search text matches part of a plate whatever its case: "abc" finds "ABC123".
  auto plates = json::Parse(d.get("/api/guard/ai/events?q=abc").body);
  ASSERT_TRUE(plates);
  ASSERT_EQ((*plates)["events"].size(), 1u);
  EXPECT_EQ((*plates)["events"][0]["plate"], "ABC123");
  auto byLabel = json::Parse(d.get("/api/guard/ai/events?label=PERSON&camera=yard").body);
  ASSERT_TRUE(byLabel);
  EXPECT_EQ((*byLabel)["events"].size(), 1u);

  // The yard event must not appear here, so one marker shows that the timeline is narrowed to the
  // camera asked for.
  auto timeline = json::Parse(d.get("/api/recordings/timeline?camera=front").body);
  ASSERT_TRUE(timeline);
  ASSERT_EQ((*timeline)["markers"].size(), 1u);
  EXPECT_EQ((*timeline)["markers"][0]["plate"], "ABC123");
}

}  // namespace
}  // namespace vorn::backend
