#include "backend/cloud/gdrive_link.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "backend/shell/services_setup.hpp"
#include "files/read_file.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "json/read.hpp"
#include "pairing/lan_fixture.hpp"
#include "support/memory_files.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_root.hpp"
#include "support/test_ca.hpp"
#include "url/values.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

// Google's device authorization endpoint on loopback under its real name (a test CA), with
// the answer the test sets and every request it saw.
class DeviceCodeStandIn {
 public:
  // What one request carried; the list keeps the requests in the order they were recorded.
  struct Seen {
    std::string contentType, body;
  };
  // ASSERT macros cannot be used in a constructor, so a failed step is recorded with EXPECT and
  // the rest is skipped. The address then stays empty.
  DeviceCodeStandIn() {
    auto issued = ca_.issue({"oauth2.googleapis.com"});
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      // The body is read before the lock is taken, so a slow request does not hold up a test that
      // sets the answer or reads the list.
      auto body = r.readAll();
      std::lock_guard lock(mu_);
      seen_.push_back(Seen{std::string(r.header("Content-Type")), body ? *body : std::string()});
      // Set for the HTML answer of a later test as well, so the refusal there rests on the body
      // and not on this header.
      w.header().set("Content-Type", "application/json");
      w.writeHeader(status_);
      (void)w.write(answer_);
    });
    auto tls = http::TlsConfig::fromFiles(issued.cert, issued.key);
    EXPECT_TRUE(tls) << tls.error().text();
    if (!tls) return;
    auto bound = server_->listenTls("127.0.0.1:0", *tls);
    EXPECT_TRUE(bound) << bound.error().text();
    if (bound) address_ = *bound;
  }
  // The handler uses the mutex, the answer and the list, which are declared after the server and
  // so destroyed before it. Shutting down first keeps a late request from reaching them.
  ~DeviceCodeStandIn() { server_->shutdown(); }
  // Holds for the requests that follow, until it is set again.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  // Returns a copy made under the lock, so the test can go through it while the server is still
  // running.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Sends the connection to the loopback address while the request keeps Google's host name. The
  // certificate is issued for that name, and the test CA's file lets the client verify it.
  void point(GDriveSettings& s) const {
    s.caFile = ca_.caFile();
    s.connectTo = {"::" + address_};
  }

 private:
  vorn::testing::TestCA ca_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
  // Guards the status, the answer and the list, which the test and the request handler both use.
  std::mutex mu_;
  int status_ = 200;
  std::string answer_ = "{}";
  std::vector<Seen> seen_;
};

const std::string DeviceAnswer =
    R"({"device_code":"AH-1Ng2x","user_code":"GQVQ-JKEC","verification_url":"https://www.google.com/device","expires_in":1800,"interval":5})";

// The four rows on a loopback server as the dashboard registers them.
struct DriveFixture {
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  std::string state = (root.dir() / "state").string();
  DeviceCodeStandIn google;
  std::unique_ptr<RouterState> routerState;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::string host;

  explicit DriveFixture(std::string clientId = "", std::string stateDir = "") {
    // Replaces the default before the options and the file path are formed from it.
    if (!stateDir.empty()) state = stateDir;
    // 1,800,000,000 s after the epoch is 2027-01-15T08:00:00Z, the time the tests expect in
    // updatedAt.
    sys.setClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); });
    DashboardOptions o;
    o.sys = &sys;
    o.stateDirectory = state;
    ServicesSettings settings = ServicesSettingsFor(o, false);
    settings.gdrive.clientId = std::move(clientId);
    google.point(settings.gdrive);
    o.services = BuildServices(std::move(settings));
    routerState = std::make_unique<RouterState>(o, false, std::make_shared<vorn::testing::MemoryFiles>(), nullptr);
    for (const RouteRow& row : GDriveRows()) HandleRoute(router, *routerState, row.pattern, row.access, row.make(*routerState));
    server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { router.serve(w, r); });
    // Port 0 lets the system choose a free port, and the address that comes back is the one the
    // calls and their Origin header use.
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    host = addr ? *addr : "";
  }
  // Stops the server while the router and the router state its handler works with still exist.
  ~DriveFixture() { server->shutdown(); }

  std::string file() const { return state + "/gdrive-backup.json"; }
  http::ClientResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& contentType = "application/json", bool asPage = true) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + host + path;
    // An empty body is left out altogether, and an empty content type sends no such header, as the
    // device-code tests need.
    if (!body.empty()) req.body = http::RequestBody::bytes(body);
    if (!contentType.empty()) req.headers.set("Content-Type", contentType);
    // An Origin equal to the server's own address stands for the dashboard's page; the other one
    // stands for a foreign site and gets 403.
    req.headers.set("Origin", asPage ? "http://" + host : "http://evil.example");
    auto a = http::Client(http::ClientOptions{.timeout = 30s}).send(tasks::Context(), req);
    // A failed request is recorded here and gives an empty response, so the caller's own checks
    // still run.
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : http::ClientResponse{};
  }
  http::ClientResponse link() { return call("GET", "/api/gdrive"); }
};

// Gives the empty string when the body is no JSON, no object or has no message, so it can be used
// on an answer of any kind.
std::string messageOf(const http::ClientResponse& r) {
  auto v = json::Parse(r.body);
  return v.ok() && v->is_object() ? v->value("message", std::string()) : std::string();
}

// The spaces around the address and the access token must be trimmed, and the unknown key "other"
// ignored. Both tokens contain the word "secret", which the tests search for to find a leak.
const std::string Saved =
    R"({"email":" owner@example.com ","accessToken":" ya29.secret-access ","refreshToken":"1//secret-refresh","folderId":"fld-1","other":1})";

TEST(GDriveLink, SavesShowsAndClearsTheLinkWithoutShowingTokens) {
  DriveFixture f;
  auto fresh = f.link();
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "{\"connected\":false}\n");
  EXPECT_EQ(fresh.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(fresh.headers.get("Content-Type"), "application/json");

  auto saved = f.call("POST", "/api/gdrive", Saved);
  EXPECT_EQ(saved.status, 200) << saved.body;
  // The answer to a save leaves out updatedAt, which the next GET does show.
  EXPECT_EQ(saved.body, R"({"connected":true,"email":"owner@example.com","folderId":"fld-1"})" "\n");
  auto shown = f.link();
  EXPECT_EQ(shown.body,
            R"({"connected":true,"email":"owner@example.com","folderId":"fld-1","updatedAt":"2027-01-15T08:00:00Z"})" "\n");
  // The file holds both tokens, trimmed, readable by the service alone, indented by two.
  auto text = files::ReadFile(f.file(), 1 << 16);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"connected\": true,\n  \"email\": \"owner@example.com\",\n  \"accessToken\": \"ya29.secret-access\",\n"
            "  \"refreshToken\": \"1//secret-refresh\",\n  \"folderId\": \"fld-1\",\n  \"updatedAt\": \"2027-01-15T08:00:00Z\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission bits together with the
  // set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Sixty seconds later, so that the time shown after the clear, 08:01:00, can only come from the
  // clear itself.
  f.sys.setClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'060)); });
  auto cleared = f.call("DELETE", "/api/gdrive", "");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"disconnected\":true}\n");
  EXPECT_EQ(f.link().body, R"({"connected":false,"updatedAt":"2027-01-15T08:01:00Z"})" "\n");
  EXPECT_EQ(f.link().body.find("secret"), std::string::npos);
  // The tokens must be gone from the file as well, not just from the answers.
  EXPECT_EQ(files::ReadFile(f.file(), 1 << 16)->find("secret"), std::string::npos);
}

TEST(GDriveLink, RefusedChangesLeaveTheLinkAsItWas) {
  DriveFixture f;
  ASSERT_EQ(f.call("POST", "/api/gdrive", Saved).status, 200);
  // The exact text of the saved link, including its time, against which the file is compared after
  // the refusals.
  const std::string before = *files::ReadFile(f.file(), 1 << 16);
  struct Case {
    const char* label;
    std::string method, body, contentType;
    bool asPage;
    int status;
    std::string message;
  };
  const std::string bad = "Valid Google Drive OAuth accessToken is required.";
  // The limit of 16 KiB is 16384 bytes, which the 16400 letters exceed on their own. A JSON type
  // with a charset parameter is refused too, so the header has to match exactly. A DELETE is held
  // to the same type and origin rules as a save, though with its own message for the type.
  const std::vector<Case> cases = {
      {"blank access token", "POST", R"({"accessToken":"  \t "})", "application/json", true, 400, bad},
      {"no access token", "POST", R"({"email":"a@b"})", "application/json", true, 400, bad},
      {"not JSON", "POST", "accessToken=x", "application/json", true, 400, bad},
      {"over 16 KiB", "POST", R"({"accessToken":")" + std::string(16400, 'a') + R"("})", "application/json", true, 400, bad},
      {"form post", "POST", R"({"accessToken":"x"})", "application/x-www-form-urlencoded", true, 400, bad},
      {"JSON with parameters", "POST", R"({"accessToken":"x"})", "application/json; charset=utf-8", true, 400, bad},
      {"other site's page", "POST", R"({"accessToken":"x"})", "application/json", false, 403,
       "Link Google Drive from the appliance's own dashboard or the paired phone app."},
      {"delete as a form", "DELETE", "", "text/plain", true, 400, "Send the request as JSON."},
      {"delete from another site", "DELETE", "", "application/json", false, 403,
       "Link Google Drive from the appliance's own dashboard or the paired phone app."},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.method, "/api/gdrive", c.body, c.contentType, c.asPage);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    EXPECT_EQ(messageOf(r), c.message) << c.label;
  }
  // One comparison covers all the cases above: a refused save or delete that touched the file
  // would change its text or its time.
  EXPECT_EQ(*files::ReadFile(f.file(), 1 << 16), before);
  EXPECT_EQ(f.call("PUT", "/api/gdrive", Saved).status, 405);
}

TEST(GDriveLink, ALinkThatCannotBeSavedIsRefused) {
  vorn::testing::TempRoot other;
  // An ordinary file takes the place of the state directory, so nothing can be created beneath it.
  // Unlike missing permissions, this also stops a process that runs as root.
  const std::string notADirectory = (other.dir() / "file").string();
  std::ofstream(notADirectory) << "x";
  DriveFixture f("", notADirectory);
  auto r = f.call("POST", "/api/gdrive", Saved);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(messageOf(r), "Could not save Google Drive link.");
  EXPECT_EQ(f.call("DELETE", "/api/gdrive").status, 200) << "a failed clear is not reported";
  // A link file that cannot be read counts as no link, and the page still gets a normal answer.
  EXPECT_EQ(f.link().body, "{\"connected\":false}\n");
}

TEST(GDriveLink, DeviceCodeWithoutAClientIdGuides) {
  DriveFixture f;
  auto r = f.call("POST", "/api/gdrive/device-code", "", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"configured":false,"message":"Set GOOGLE_DRIVE_CLIENT_ID on the appliance to start OAuth2 device flow, or save an OAuth token directly.","verificationUrl":"https://www.google.com/device"})"
            "\n");
  // The guidance is given without a request to Google.
  EXPECT_TRUE(f.google.seen().empty());
  // The origin is checked even when no client id is set: a foreign page gets 403 and not the
  // guidance.
  EXPECT_EQ(f.call("POST", "/api/gdrive/device-code", "", "", /*asPage=*/false).status, 403);
}

TEST(GDriveLink, DeviceCodeRelaysGooglesAnswer) {
  DriveFixture f("1234-abc.apps.googleusercontent.com");
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {200, DeviceAnswer},
      {400, R"({"error":"invalid_scope"})"},
      {401, R"({"error":"invalid_client","error_description":"The OAuth client was not found."})"},
      {403, R"({"error":"access_denied"})"},
  };
  for (const auto& c : cases) {
    f.google.answer(c.status, c.body);
    auto r = f.call("POST", "/api/gdrive/device-code", "", "");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  }
  auto seen = f.google.seen();
  // One request for each call, so a refusal is not tried again and no answer is reused. The list
  // is copied before the loop below adds to it.
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
  // Parsed first, so the order and the escaping of the fields do not matter; the count of two
  // rules out a further field.
  url::Values form;
  ASSERT_TRUE(url::ParseQuery(seen[0].body, form).ok());
  EXPECT_EQ(form.get("client_id"), "1234-abc.apps.googleusercontent.com");
  EXPECT_EQ(form.get("scope"), "https://www.googleapis.com/auth/drive.file");
  EXPECT_EQ(form.all().size(), 2u);

  // An answer that is no JSON object did not come from the device endpoint.
  for (std::string body : {std::string("<html>proxy login</html>"), std::string("[1,2]"), std::string(20000, ' ') + "{}"}) {
    // All three come with status 200, so the 502 depends on the body. "[1,2]" is valid JSON but an
    // array, and the last is a valid object behind 20000 spaces, which tests the length and not
    // the form.
    f.google.answer(200, body);
    auto r = f.call("POST", "/api/gdrive/device-code", "", "");
    EXPECT_EQ(r.status, 502) << body.substr(0, 30);
    EXPECT_EQ(messageOf(r), "Could not reach Google OAuth2 device endpoint.");
  }
}

TEST(GDriveLink, DeviceCodeWhenGoogleCannotBeReached) {
  // A port nothing listens on, on loopback.
  int closedPort = 0;
  {
    http::Server probe([](http::ResponseWriter&, http::Request&) {});
    auto a = probe.listen("127.0.0.1:0");
    ASSERT_TRUE(a);
    closedPort = std::stoi(a->substr(a->rfind(':') + 1));
    probe.shutdown();
  }
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  GDriveSettings s;
  s.sys = &sys;
  s.stateDirectory = (root.dir() / "state").string();
  s.clientId = "id";
  // No CA file is set, because the connection fails before a certificate is exchanged.
  s.connectTo = {"::127.0.0.1:" + std::to_string(closedPort)};
  DashboardOptions o;
  o.sys = &sys;
  o.stateDirectory = s.stateDirectory;
  ServicesSettings settings = ServicesSettingsFor(o, false);
  // Replaces the drive settings as a whole, which is why s carries the system and the state
  // directory itself.
  settings.gdrive = s;
  o.services = BuildServices(std::move(settings));
  RouterState state(o, false, std::make_shared<vorn::testing::MemoryFiles>(), nullptr);
  // Taken from its row and called without a router, so the access rule is not applied and the
  // request needs no Origin. It stays empty if no row has that pattern, which the check below
  // catches.
  http::Handler h;
  for (const RouteRow& row : GDriveRows())
    if (row.pattern == "POST /api/gdrive/device-code") h = row.make(state);
  ASSERT_TRUE(h);
  vorn::testing::RecordingWriter w;
  http::Request r("POST", "/api/gdrive/device-code");
  h(w, r);
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body, "{\"message\":\"Could not reach Google OAuth2 device endpoint.\"}\n");
}

// The app on a paired phone saves the link through the content mount; no other device may.
TEST(GDriveLink, OnlyAPairedPhoneChangesTheLinkOverTheLan) {
  pairing::testing::LanFixture lan;
  auto phone = lan.pair("phone");
  auto tv = lan.pair("tv", "Lounge");
  auto desktop = lan.pair("desktop", "Laptop");
  // The two other devices try first, while no link exists, so the one read back below comes from
  // the phone.
  EXPECT_EQ(lan.call("POST", "/v1/content/api/gdrive", tv.credential, Saved).status, 403);
  EXPECT_EQ(lan.call("POST", "/v1/content/api/gdrive", desktop.credential, Saved).status, 403);
  EXPECT_EQ(lan.call("DELETE", "/v1/content/api/gdrive", tv.credential, "").status, 403);
  auto saved = lan.call("POST", "/v1/content/api/gdrive", phone.credential, Saved);
  EXPECT_EQ(saved.status, 200) << saved.body;
  // A TV may read the link although it may not change it, and what it reads contains neither
  // token.
  auto shown = lan.call("GET", "/v1/content/api/gdrive", tv.credential);
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("\"connected\":true"), std::string::npos);
  EXPECT_EQ(shown.body.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vorn::backend
