/*
 * Sends HTTP requests to a running appliance dashboard and checks the portal routes from both
 * ends: the answers the browser would get and the requests that reach a loopback portal. Saving,
 * testing and unlinking are checked straight after the response, while sync and pairing go on in
 * background tasks, so those tests poll the stored settings before they look at the results. The
 * settings route shows masked secrets, so the tests read the link itself when they need the stored
 * values. One test calls the pairing poll directly, without a dashboard.
 */
#include "backend/portal/portal_routes.hpp"

#include <memory>
#include <thread>

#include "backend/ai/ai_stage.hpp"
#include "backend/appliance_dashboard.hpp"
#include "backend/portal/portal_link.hpp"
#include "backend/portal/portal_pairing.hpp"
#include "backend/portal/portal_queue.hpp"
#include "backend/users/addon_installer.hpp"
#include "crypto/encoding.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "portal_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/qr_reader.hpp"
#include "support/test_images.hpp"
#include "support/time_scale.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using vorn::testing::FakeProgram;
using vorn::testing::PortalStandIn;
namespace paths = platform::paths;

// The appliance dashboard with its portal link admitted to the loopback stand-in (also as
// the built-in portal address), add-on downloads from the stand-in, pairing polls every
// 20 ms, and an AI stage whose face program answers [1, 0].
struct PortalDashboard {
  // Declared before the dashboard and so destroyed after it: background tasks of the dashboard may
  // still be calling the portal while it goes down.
  PortalStandIn portal{TestKey, TestSecret};
  testing::ApplianceDashboard d;
  FakeProgram face{d.root, paths::OnnxFace, "cat > /dev/null; echo '[1, 0]'"};
  std::unique_ptr<AddonInstaller> stageAddons;

  // The dashboard member is already constructed when this body runs, so the AI stage and the test
  // addresses take effect through the restart. The face add-on is marked as installed before the
  // stage is created.
  PortalDashboard() {
    stageAddons = std::make_unique<AddonInstaller>(AddonSettings{.sys = &d.sys, .stateDirectory = d.options.stateDirectory});
    stageAddons->writeState("face", "installed");
    d.options.ai = std::make_shared<aiStage>(
        aiSettings{.sys = &d.sys, .stateDirectory = d.options.stateDirectory, .addons = InstalledAddons(*stageAddons)});
    d.restart([this](ServicesSettings& s) {
      s.addons.baseURLSetting = portal.base() + "/addons";
      s.pendrix.addresses.allowLoopbackForTests = true;
      s.pendrix.defaultUrl = portal.base();
      s.pendrix.pollInterval = 20ms;
    });
  }
  pendrixLink& link() { return *d.services->pendrix; }

  // Reads the settings as the page gets them, with secrets masked; link().loadPendrixConfig()
  // gives the stored values. A body that doesn't parse is reported and becomes an empty value, so
  // the caller's own checks fail instead of a failed result being dereferenced.
  json::Value settings() {
    auto a = d.call("GET", "/api/integrations/pendrix");
    EXPECT_EQ(a.status, 200);
    auto v = json::Parse(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : json::Value();
  }
  http::ClientResponse post(const std::string& path, const std::string& body = "", bool asPage = true) {
    return d.call("POST", path, body, "", asPage);
  }
  // Waits for the settings to satisfy `done` (the link's background tasks write them).
  bool waitSettings(const std::function<bool(const PendrixConfig&)>& done) {
    // The limit is generous because it is spent only on failure: the loop returns as soon as the
    // condition holds. A timeout returns false and reports nothing, so callers wrap the call in
    // ASSERT_TRUE.
    const auto until = std::chrono::steady_clock::now() + vorn::testing::scaled(30s);
    while (std::chrono::steady_clock::now() < until) {
      if (done(link().loadPendrixConfig())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// The exact error body the routes send, final newline included. The text is not escaped, so it
// must not contain quotes or backslashes.
std::string message(std::string_view text) { return R"({"message":")" + std::string(text) + "\"}\n"; }

// Walks one stored configuration through a series of saves, each depending on what the one before
// left behind. The rule under test is that a mask or an empty secret means "unchanged", but only
// while the portal address stays the same.
TEST(PortalRoutes, SettingsAreShownMaskedAndMaskedSecretsKeepTheStoredOnes) {
  PortalDashboard p;
  auto shown = p.d.call("GET", "/api/integrations/pendrix");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(shown.headers.get("Content-Type"), "application/json");
  // The whole body is compared, so field order counts too. Fields such as lastError are left out
  // while they are empty and appear once they have a value.
  EXPECT_EQ(shown.body,
            R"({"enabled":false,"pendrixUrl":"","tenantId":"","apiKey":"","hmacSecret":"","syncIntervalMinutes":30,)"
            R"("lastSyncCount":0,"queuedEvents":0})"
            "\n");

  const std::string url = p.portal.base();
  // The address is sent with a space on each side and two trailing slashes, and has to be stored
  // as the plain base address. The unknown key is ignored.
  auto saved = p.post("/api/integrations/pendrix",
                      R"({"enabled":true,"pendrixUrl":" )" + url + R"(// ","tenantId":"t1","apiKey":")" + TestKey +
                          R"(","hmacSecret":")" + TestSecret + R"(","tenantName":"Ignored? no: taken","extra":1})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"ok\":true}\n");
  json::Value v = p.settings();
  EXPECT_EQ(v["pendrixUrl"], url);
  // Both masks show the first ten characters followed by three asterisks.
  EXPECT_EQ(v["apiKey"], "pk_live_01***");
  EXPECT_EQ(v["hmacSecret"], "whsec_port***");

  // The form sends what it was shown: the stored secrets stay, the fields it leaves out reset.
  saved = p.post("/api/integrations/pendrix", R"({"enabled":true,"pendrixUrl":")" + url +
                                                 R"(","tenantId":"t1","apiKey":"pk_live_01***","hmacSecret":""})");
  EXPECT_EQ(saved.status, 200);
  PendrixConfig c = p.link().loadPendrixConfig();
  // The key was sent as its own mask and the secret as an empty string; both forms keep the stored
  // value. The tenant name has no such rule, so leaving it out clears it.
  EXPECT_EQ(c.apiKey, TestKey);
  EXPECT_EQ(c.hmacSecret, TestSecret);
  EXPECT_EQ(c.tenantName, "");

  // A new key of two characters is taken as given, even of asterisks.
  ASSERT_EQ(p.post("/api/integrations/pendrix", R"({"enabled":true,"pendrixUrl":")" + url + R"(","apiKey":"**"})").status, 200);
  EXPECT_EQ(p.link().loadPendrixConfig().apiKey, "**");
  // Puts the real key back. The next save sends that key's mask, which would not belong to the
  // stored key if the two asterisks were still there.
  ASSERT_EQ(p.post("/api/integrations/pendrix", R"({"enabled":true,"pendrixUrl":")" + url + R"(","apiKey":")" +
                                                    TestKey + R"("})").status, 200);

  // Another portal: the masked secrets no longer keep anything, so they never reach it.
  saved = p.post("/api/integrations/pendrix",
                 R"({"enabled":true,"pendrixUrl":"http://127.0.0.1:9","apiKey":"pk_live_01***","hmacSecret":"whsec_port***"})");
  EXPECT_EQ(saved.status, 200);
  // The same masks that kept the secrets before now resolve to nothing, because the address
  // differs from the stored one. Without this rule, changing the address alone would send the old
  // key to another host.
  c = p.link().loadPendrixConfig();
  EXPECT_EQ(c.pendrixUrl, "http://127.0.0.1:9");
  EXPECT_EQ(c.apiKey, "");
  EXPECT_EQ(c.hmacSecret, "");
}

// Each case breaks one condition and expects the matching refusal. The content type must be
// exactly application/json: an HTML form can post text/plain to another site without the browser
// asking first, and even a charset parameter is refused. A wrong type gives the same answer as a
// broken body.
TEST(PortalRoutes, ChangesNeedTheDashboardsOwnPageJsonAndAnHttpsPortal) {
  PortalDashboard p;
  const std::string ok = R"({"enabled":true,"pendrixUrl":"https://portal.example.com","apiKey":"k"})";
  struct Case {
    const char* name;
    // An empty type or origin means that the header is not sent at all.
    std::string path, body, type, origin;
    int status;
    std::string answer;
  };
  const std::string own = "http://" + p.d.host;
  const Case cases[] = {
      {"another site's page", "/api/integrations/pendrix", ok, "application/json", "http://evil.example", 403,
       message("Open the business portal settings on Vorn OS.")},
      {"no origin", "/api/integrations/pendrix", ok, "application/json", "", 403,
       message("Open the business portal settings on Vorn OS.")},
      {"a form's type", "/api/integrations/pendrix", ok, "text/plain", own, 400, message("Invalid JSON")},
      {"a type with parameters", "/api/integrations/pendrix", ok, "application/json; charset=utf-8", own, 400,
       message("Invalid JSON")},
      {"not JSON", "/api/integrations/pendrix", "{", "application/json", own, 400, message("Invalid JSON")},
      {"plain http", "/api/integrations/pendrix", R"({"pendrixUrl":"http://portal.example.com"})", "application/json",
       own, 400, message("Invalid Pendrix URL.")},
      {"unpair from another site", "/api/integrations/pendrix/unpair", "", "", "http://evil.example", 403,
       message("Open the business portal settings on Vorn OS.")},
      {"pairing from another site", "/api/integrations/pendrix/pair/start", "", "", "http://evil.example", 403,
       message("Open the business portal settings on Vorn OS.")},
      {"sync from another site", "/api/integrations/pendrix/sync", "", "", "http://evil.example", 403,
       message("Open the business portal settings on Vorn OS.")},
      {"test from another site", "/api/integrations/pendrix/test", "", "", "http://evil.example", 403,
       message("Open the business portal settings on Vorn OS.")},
  };
  for (const Case& c : cases) {
    // Built by hand, since the cases need full control over which headers go out.
    http::ClientRequest req;
    req.method = "POST";
    req.url = own + c.path;
    if (!c.type.empty()) req.headers.set("Content-Type", c.type);
    if (!c.origin.empty()) req.headers.set("Origin", c.origin);
    req.body = http::RequestBody::bytes(c.body);
    auto a = http::Client().send(tasks::Context(), req);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->body, c.answer) << c.name;
  }
  EXPECT_EQ(p.link().loadPendrixConfig(), PendrixConfig{}) << "nothing was saved";
  // The refusals come before any work: neither the pairing start, the sync nor the connection test
  // from another site caused a request to the portal.
  EXPECT_EQ(p.portal.calls().size(), 0u);
}

TEST(PortalRoutes, TheConnectionTestAsksForTheRosterWithTheKey) {
  PortalDashboard p;
  EXPECT_EQ(p.post("/api/integrations/pendrix/test").body, message("Pendrix URL and API Key are required"));

  // Stores through the link rather than the route, which skips the route's address check; that is
  // how the plain http address further down gets into the settings. A failed ASSERT_TRUE here
  // leaves the lambda only, not the test.
  auto save = [&](const std::string& url, const std::string& key) {
    PendrixConfig c;
    c.pendrixUrl = url;
    c.apiKey = key;
    c.tenantId = "t9";
    ASSERT_TRUE(p.link().savePendrixConfig(c));
  };
  save(p.portal.base(), TestKey);
  auto a = p.post("/api/integrations/pendrix/test");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true,\"message\":\"Connected to Pendrix Cloud\"}\n");
  auto calls = p.portal.calls();
  // Exactly one request, so the attempt without an address and key was turned down before anything
  // was sent.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/v1/korvel/roster");
  EXPECT_EQ(calls[0].key, TestKey);
  EXPECT_EQ(calls[0].tenant, "t9");

  save(p.portal.base(), "pk_wrong");
  a = p.post("/api/integrations/pendrix/test");
  // The portal's refusal is passed on with its own status, while a portal that can't be reached
  // becomes a 502 and an unacceptable address a 400.
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, message("Pendrix returned 401 Unauthorized"));

  const vorn::testing::ClosedPort closed;
  save("http://" + closed.address(), TestKey);
  a = p.post("/api/integrations/pendrix/test");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, message("Could not connect to Pendrix Cloud."));

  save("http://portal.example.com", TestKey);  // from an older file: never sent in the clear
  a = p.post("/api/integrations/pendrix/test");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, message("Invalid Pendrix URL."));
}

// Follows a pairing from the start request through the QR code, the polls, the stored grant and
// the first roster sync to the add-on download. The token and code have no fixed value, so the
// test takes them from the first answer and expects the same ones in each later message.
TEST(PortalRoutes, PairingByQRLinksTheApplianceAndAsksForTheAddons) {
  PortalDashboard p;
  const std::string granted = R"({"status":"paired","tenant_id":"school-4","tenant_name":"North School",)"
                              R"("api_key":")" + std::string(TestKey) + R"(","hmac_secret":")" + TestSecret +
                              R"(","enabled_modules":["attendance","industrial_ppe","parking"],"other":1})";
  // The third answer carries a complete grant under status 500, so the poll has to look at the
  // status and not just the body. The fifth is the first that may be accepted.
  p.portal.setPairStatuses({{200, R"({"status":"pending"})"},
                            {200, R"({"status":"paired","api_key":""})"},
                            {500, granted},
                            {200, "<html>"},
                            {200, granted}});
  // An empty roster is enough for the sync to succeed and set lastSyncAt, which the wait below
  // depends on.
  p.portal.setRoster({200, R"({"tenant_id":"school-4","count":0,"roster":[]})"});

  auto a = p.post("/api/integrations/pendrix/pair/start");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = json::Parse(a.body);
  ASSERT_TRUE(v);
  const std::string device = (*v)["device_id"], token = (*v)["pairing_token"], code = (*v)["short_code"];
  EXPECT_EQ(device, computeHardwareDeviceID(p.d.sys));
  EXPECT_EQ(token.size(), 26u);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ((*v)["expires_in"], 300);
  const std::string base = p.portal.base();
  EXPECT_EQ((*v)["pair_url"], base + "/settings/integrations/korvel?device_id=" + device + "&pairing_token=" + token);
  const std::string payload = (*v)["qr_payload"];
  // Keys in alphabetical order; "&" is written \u0026, as HTML-safe JSON writers do.
  EXPECT_EQ(payload, R"({"device_id":")" + device + R"(","pair_url":")" + base +
                         "/settings/integrations/korvel?device_id=" + device + "\\u0026pairing_token=" + token +
                         R"(","pairing_token":")" + token + R"(","pendrix_url":")" + base + R"("})");
  const std::string uri = (*v)["qr_data_uri"];
  ASSERT_TRUE(uri.starts_with("data:image/png;base64,"));
  // The prefix checked above is 22 characters long; what follows it is the base64 text.
  auto png = crypto::Base64Decode(uri.substr(22));
  ASSERT_TRUE(png);
  const std::string qrFile = p.d.root.write("/qr.png", *png);
  EXPECT_EQ(vorn::testing::ReadQR(qrFile), payload) << "a phone reads the payload back";

  auto calls = p.portal.calls();
  // The portal hears of the token and short code before any status poll, so this is the first
  // call. The short code goes out here, while the polls carry just the device and token.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].path, "/api/v1/korvel/pair/init");
  EXPECT_EQ(calls[0].body, R"({"device_id":")" + device + R"(","pairing_token":")" + token + R"(","short_code":")" +
                               code + R"("})");

  // Pending, paired without a key, an error page and a page that is no JSON are no grant.
  ASSERT_TRUE(p.waitSettings([](const PendrixConfig& c) { return c.enabled && !c.lastSyncAt.empty(); }));
  EXPECT_EQ(p.portal.count("POST", "/api/v1/korvel/pair/status"), 5);
  PendrixConfig c = p.link().loadPendrixConfig();
  EXPECT_EQ(c.pendrixUrl, base) << "the built-in address the pairing used";
  EXPECT_EQ(c.tenantId, "school-4");
  EXPECT_EQ(c.tenantName, "North School");
  EXPECT_EQ(c.apiKey, TestKey);
  EXPECT_EQ(c.hmacSecret, TestSecret);
  EXPECT_EQ(c.enabledModules, (std::vector<std::string>{"attendance", "industrial_ppe", "parking"}));
  for (const PortalStandIn::Call& call : p.portal.calls())
    if (call.path == "/api/v1/korvel/pair/status")
      EXPECT_EQ(call.body, R"({"device_id":")" + device + R"(","pairing_token":")" + token + R"("})");
  EXPECT_EQ(p.portal.count("GET", "/api/v1/korvel/roster"), 1) << "the first roster sync";
  // "face" is installed already; "ppe" is downloaded from the add-on server.
  ASSERT_TRUE(p.portal.waitFor("GET", "/addons/ppe.tar.gz", 1));
  p.d.services->addons->waitForWorkers();
  EXPECT_EQ(p.portal.count("GET", "/addons/face.tar.gz"), 0);
}

// The poll on its own: it returns when it stops.
TEST(PortalPairing, ThePollStopsWhenExpiredOrAfterAHundredRequests) {
  PortalLinkFixture f;
  PendrixSettings s = f.settings();
  // At this interval the hundred requests of the second run take little time.
  s.pollInterval = 1ms;
  pendrixLink link(s);
  f.portal.setPairStatuses({{200, R"({"status":"pending"})"}, {200, R"({"status":"expired"})"}, {200, "{}"}});
  pollPendrixPairing(link, tasks::Context(), f.portal.base(), "VORN-X", "TOKEN", {});
  // The expired answer ends the poll at the second request, so the third answer is never asked
  // for.
  EXPECT_EQ(f.portal.count("POST", "/api/v1/korvel/pair/status"), 2);

  // A single answer is repeated without end, so only the poll's own limit can stop this run.
  // Setting new answers doesn't clear the recorded calls, hence 2 + 100.
  f.portal.setPairStatuses({{200, R"({"status":"pending"})"}});
  pollPendrixPairing(link, tasks::Context(), f.portal.base(), "VORN-X", "TOKEN", {});
  EXPECT_EQ(f.portal.count("POST", "/api/v1/korvel/pair/status"), 2 + 100);
  EXPECT_FALSE(link.loadPendrixConfig().enabled);
}

// The route answers 202 before the work is done, so the outcome shows only in the settings. A
// successful sync is followed by delivery of the queue; a failed one leaves the queue as it was.
TEST(PortalRoutes, SyncRunsInTheBackgroundThenDeliversTheQueue) {
  PortalDashboard p;
  PendrixConfig c;
  c.enabled = true;
  c.pendrixUrl = p.portal.base();
  c.apiKey = TestKey;
  c.hmacSecret = TestSecret;
  ASSERT_TRUE(p.link().savePendrixConfig(c));
  ASSERT_TRUE(EnqueuePendrixEvent(p.link(), PendrixEventPayload{.event_type = "table_needs_cleaning"}));
  p.portal.setPhoto("/photos/1.jpg", {200, vorn::testing::MakeJpeg(48, 48), "image/jpeg"});
  p.portal.setRoster({200, R"({"roster":[{"person_id":"e1","full_name":"Lin","photo_urls":[")" + p.portal.base() +
                               R"(/photos/1.jpg"]}]})"});

  auto a = p.post("/api/integrations/pendrix/sync");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, "{\"ok\":true,\"started\":true}\n");
  // Both conditions are needed: the roster count can be stored while the event is still waiting to
  // be delivered.
  ASSERT_TRUE(p.waitSettings([](const PendrixConfig& c) { return c.lastSyncCount == 1 && c.queuedEvents == 0; }));
  EXPECT_EQ(p.portal.accepted().size(), 1u);
  EXPECT_EQ(p.d.options.ai->store()->listKnownFaces().at(0).name, "Lin");

  // A portal refusing the key: the failure shows in the settings, the queue is not touched.
  ASSERT_TRUE(EnqueuePendrixEvent(p.link(), PendrixEventPayload{.event_type = "table_status_changed"}));
  ASSERT_TRUE(p.link().updatePendrixConfig([](PendrixConfig& c) { c.apiKey = "pk_revoked"; }));
  while (p.link().syncRunning()) std::this_thread::sleep_for(5ms);
  // The first run may still be finishing after its last settings became visible. The loop above
  // waits for it, so this request starts a run of its own with the changed key.
  EXPECT_EQ(p.post("/api/integrations/pendrix/sync").status, 202);
  ASSERT_TRUE(p.waitSettings([](const PendrixConfig& c) { return !c.lastError.empty(); }));
  EXPECT_EQ(p.link().loadPendrixConfig().lastError, "Roster sync HTTP 401 Unauthorized");
  EXPECT_EQ(p.settings()["lastError"], "Roster sync HTTP 401 Unauthorized");
  EXPECT_EQ(p.link().loadPendrixConfig().queuedEvents, 1);
}

// Unlinking clears what belongs to the tenant: the switch, both secrets, the tenant's id and name,
// and the modules. The address, the interval, the last sync time and the queued event stay.
TEST(PortalRoutes, UnlinkingKeepsTheAddressAndTheQueue) {
  PortalDashboard p;
  PendrixConfig c;
  c.enabled = true;
  c.pendrixUrl = p.portal.base();
  c.tenantId = "t";
  c.tenantName = "T";
  c.apiKey = TestKey;
  c.hmacSecret = TestSecret;
  c.enabledModules = {"attendance"};
  c.syncIntervalMinutes = 45;
  c.lastSyncAt = "2026-03-14T08:00:00Z";
  ASSERT_TRUE(p.link().savePendrixConfig(c));
  ASSERT_TRUE(EnqueuePendrixEvent(p.link(), PendrixEventPayload{.event_type = "table_status_changed"}));
  auto a = p.post("/api/integrations/pendrix/unpair");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  PendrixConfig after = p.link().loadPendrixConfig();
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.pendrixUrl, p.portal.base());
  // The joined string is empty only if each of the four parts is.
  EXPECT_EQ(after.apiKey + after.hmacSecret + after.tenantId + after.tenantName, "");
  EXPECT_TRUE(after.enabledModules.empty());
  EXPECT_EQ(after.syncIntervalMinutes, 45);
  EXPECT_EQ(after.lastSyncAt, "2026-03-14T08:00:00Z");
  EXPECT_EQ(after.queuedEvents, 1);
}

}  // namespace
}  // namespace vorn::backend
