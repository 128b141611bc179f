/*
 * Plays both ends of linking cloud storage through a QR code: the browser starts, polls and
 * cancels a session through the router, while the phone asks for details, allocates or rejects.
 * Both ends meet in one approvals object, where the browser's key and the QR's token name the same
 * session. The tests check what each end is told after every outcome, and step the clock to reach
 * the exact end of a session. The last test sends the phone's requests over the paired network
 * instead of calling the object directly.
 */
#include "backend/cloud/cloud_storage_qr.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "backend/cloud/vorn_cloud.hpp"
#include "backend/shell/services_setup.hpp"
#include "json/read.hpp"
#include "pairing/lan_fixture.hpp"
#include "support/approval_harness.hpp"
#include "support/cloud_standin.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using vorn::testing::Called;
using vorn::testing::CloudStandIn;

// 40 letters and three more give 43 characters, and the ending brings in a lower-case letter, an
// underscore and a hyphen. CodeB reaches the same length with 42 and one digit.
const std::string CodeA = std::string(40, 'A') + "a_-";
const std::string CodeB = std::string(42, 'B') + "9";
const std::string Fingerprint = "SHA256:fingerprint-of-test";

// The dashboard's three rows on a router as the dashboard registers them (access rule and
// all), the phone's side called directly, a hand-stepped clock and the cloud stand-in.
struct QRFixture {
  vorn::testing::TempRoot root;
  // Members are initialised in the order they are declared, so root must stay above this line.
  platform::System sys = root.system();
  CloudStandIn cloud;
  std::shared_ptr<vorn::testing::StepTime> time = std::make_shared<vorn::testing::StepTime>();
  pairing::Routes pairs;
  std::shared_ptr<VornCloudSlot> slot;
  std::shared_ptr<CloudStorageQRApprovals> approvals;
  std::unique_ptr<RouterState> state;
  http::Router router;

  // Without the link o.cloud stays null, while sessions can still be started, polled and
  // cancelled; an allocation then answers 503.
  explicit QRFixture(bool withLink = true) {
    const std::string dir = (root.dir() / "state").string();
    std::filesystem::create_directories(dir);
    pairs.fingerprint = Fingerprint;
    auto s = ApplianceCloudStorageQRSettings(Fingerprint, cloud.settings().host);
    // The stepped clock has to be in the settings before they move into the approvals on the next
    // line.
    s.time = time;
    approvals = std::make_shared<CloudStorageQRApprovals>(std::move(s));
    // The dashboard's rows and the phone calls must reach the same approvals object, or a session
    // begun by one would be unknown to the other.
    pairs.cloudStorage = approvals;
    DashboardOptions o;
    o.sys = &sys;
    o.stateDirectory = dir;
    if (withLink) o.cloud = slot = std::make_shared<VornCloudSlot>(VornCloudSettings{&sys, cloud.settings()});
    o.services = BuildServices(ServicesSettingsFor(o, false));
    // Built from the options and the pairing routes, so the link, the services and the approvals
    // are filled in first.
    state = std::make_unique<RouterState>(o, false, std::make_shared<vorn::testing::MemoryFiles>(), &pairs);
    for (const RouteRow& row : CloudStorageQRRows()) HandleRoute(router, *state, row.pattern, row.access, row.make(*state));
  }
  ~QRFixture() {
    state.reset();
    approvals.reset();
    pairs.cloudStorage.reset();
  }

  // With local set to false the request no longer counts as coming from the appliance itself, and
  // the access rule answers 403.
  Called dashboard(const std::string& method, const std::string& path, const std::string& body, bool local = true) {
    return vorn::testing::callHandler([this](auto& w, auto& r) { router.serve(w, r); },
                                      vorn::testing::approvalRequest(method, path, body, local));
  }
  Called start(bool local = true) { return dashboard("POST", "/api/storage/cloud/qr-session", "", local); }
  Called poll(const std::string& key) { return dashboard("POST", "/api/storage/cloud/qr-session/result", tokenBody(key)); }
  Called cancel(const std::string& key) { return dashboard("DELETE", "/api/storage/cloud/qr-session", tokenBody(key)); }
  // The action is appended to the path as it is, so a test can add a trailing slash or name an
  // unknown action. Calling Peer directly skips the check for a paired phone, which the last test
  // covers.
  Called phone(const std::string& action, const json::Object& body, const std::string& method = "POST") {
    return vorn::testing::callHandler([this](auto& w, auto& r) { approvals->Peer(w, r); },
                                      vorn::testing::approvalRequest(method, "/v1/pair/cloud-storage/" + action, body.line()));
  }
  static std::string tokenBody(const std::string& t) { return json::Object().always("token", t).line(); }

  // A started session: the browser key and the approval token its QR carries.
  struct Started {
    std::string key, token;
  };
  // The browser's key comes from the JSON answer and the phone's token from the decoded QR. ASSERT
  // macros need a function that returns void, so a QR that cannot be read is recorded as a failure
  // and two empty strings go back to the caller.
  Started begin() {
    auto s = start();
    EXPECT_EQ(s.status, 201) << s.text;
    auto payload = json::Parse(vorn::testing::approvalQRPayload(s, CloudStorageKind.word, root.dir()));
    EXPECT_TRUE(payload.ok());
    if (!payload.ok()) return {};
    return {s.body["token"].get<std::string>(), (*payload)["token"].get<std::string>()};
  }
};

// A body without a message gives the empty string, so the comparison fails with a readable
// difference.
std::string message(const Called& a) { return a.body.value("message", std::string()); }

TEST(CloudStorageQR, StartsAtMostTwelveSessionsAtATime) {
  QRFixture f;
  auto first = f.start();
  ASSERT_EQ(first.status, 201) << first.text;
  EXPECT_EQ(first.body["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(first.body["expiresIn"].get<int>(), 180);
  // The QR names the appliance and a token other than the browser's key, keys in this order.
  const std::string payload = vorn::testing::approvalQRPayload(first, "cloud-storage", f.root.dir());
  auto qr = json::Parse(payload);
  ASSERT_TRUE(qr.ok()) << payload;
  // Compares the text and not the parsed values, so the order of the keys and the spacing count
  // too. The token differs from run to run and is therefore taken from the QR itself.
  EXPECT_EQ(payload, json::Object().always("fingerprint", Fingerprint).always("token", (*qr)["token"].get<std::string>()).text());
  EXPECT_NE((*qr)["token"].get<std::string>(), first.body["token"].get<std::string>());

  // The first session started at 0 s and the next eleven start at 60 s, so they end at 180 s and
  // 240 s. Together they fill the twelve places, and the start after the loop is the thirteenth.
  f.time->advance(60s);
  for (int i = 0; i < 11; ++i) ASSERT_EQ(f.start().status, 201) << i;
  auto full = f.start();
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(message(full), "Too many pending Cloud Storage sessions.");
  EXPECT_FALSE(full.body["ok"].get<bool>());
  // The first one expires at 180 s: one start fits again, not two.
  f.time->advance(120s);
  // At 60 + 120 = 180 s the eleven later sessions have 60 s left, so this start brings the count
  // back to twelve and the next one is refused.
  EXPECT_EQ(f.start().status, 201);
  EXPECT_EQ(f.start().status, 503);
}

TEST(CloudStorageQR, DashboardRoutesOnlyForTheApplianceItself) {
  QRFixture f;
  auto foreign = f.start(/*local=*/false);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(message(foreign), "Open Storage on the local appliance.");
  // The token "x" names no session, so a 403 here shows that the access rule is applied before the
  // token is looked up.
  EXPECT_EQ(f.dashboard("POST", "/api/storage/cloud/qr-session/result", QRFixture::tokenBody("x"), false).status, 403);
  EXPECT_EQ(f.dashboard("DELETE", "/api/storage/cloud/qr-session", QRFixture::tokenBody("x"), false).status, 403);

  // Bodies: JSON only, within 512 bytes, no unknown keys.
  auto s = f.begin();
  // Built by hand because the fixture's helper has no way to set another content type. The token
  // is a valid one, so the type alone causes the refusal.
  auto plain = vorn::testing::approvalRequest("POST", "/api/storage/cloud/qr-session/result", QRFixture::tokenBody(s.key));
  plain.headers().set("Content-Type", "text/plain");
  EXPECT_EQ(vorn::testing::callHandler([&](auto& w, auto& r) { f.router.serve(w, r); }, std::move(plain)).status, 400);
  EXPECT_EQ(f.dashboard("POST", "/api/storage/cloud/qr-session/result", R"({"token":")" + s.key + R"(","x":1})").status, 400);
  // The 600 letters and the 12 bytes of JSON around them make 612 bytes, 100 over the limit.
  EXPECT_EQ(f.dashboard("POST", "/api/storage/cloud/qr-session/result", R"({"token":")" + std::string(600, 'a') + R"("})").status,
            400);
  // Still pending: a refused body neither ends the session nor uses up its key.
  EXPECT_EQ(f.poll(s.key).status, 202);
}

TEST(CloudStorageQR, AllocationLinksOnceAndTheDashboardSeesIt) {
  QRFixture f;
  f.cloud.addCode(CodeA, {.license = "lic-a"});
  auto s = f.begin();
  auto pending = f.poll(s.key);
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(pending.text, "{\"state\":\"pending\"}\n");

  // Details leave the session pending; with or without a trailing "/".
  for (const char* action : {"details", "details/"}) {
    auto d = f.phone(action, json::Object().always("token", s.token));
    EXPECT_EQ(d.status, 200) << action;
    EXPECT_EQ(d.text, json::Object()
                          .always("allocateUrl", "https://cloud.korvelvorn.com/api/v1/vorn-cloud/mobile-allocate")
                          .always("fingerprint", Fingerprint)
                          .always("subscribeUrl", "https://cloud.korvelvorn.com/dashboard/vorn-os")
                          .line());
  }
  // A code of the wrong form is refused before the service is asked; the phone may retry.
  auto bad = f.phone("allocate", json::Object().always("token", s.token).always("code", "short"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(message(bad), "Enter the setup code from your Vorn OS license.");
  // A count of zero shows that the form of the code was checked on the appliance, without a
  // request to the service.
  EXPECT_EQ(f.cloud.count("POST", "/api/v1/vorn-cloud/enroll"), 0);
  EXPECT_EQ(f.poll(s.key).status, 202);

  // The spaces and the line break around the code are trimmed before it is checked, as a pasted
  // code may carry them.
  auto done = f.phone("allocate/", json::Object().always("token", s.token).always("code", "  " + CodeA + "\n"));
  ASSERT_EQ(done.status, 200) << done.text;
  const std::string result =
      R"({"licenseId":"lic-a","message":"Cloud Storage subscribed plan allocated and backup enabled.","ok":true})" "\n";
  EXPECT_EQ(done.text, result);
  // Asks the slot with the fixture's own state directory and fingerprint, so the license seen here
  // belongs to the link that the allocation changed.
  EXPECT_EQ(f.slot->newVornCloud((f.root.dir() / "state").string(), Fingerprint)->state().license, "lic-a");

  // Polled twice: the same answer; a second allocation finds no session, slash or not.
  EXPECT_EQ(f.poll(s.key).text, result);
  EXPECT_EQ(f.poll(s.key).status, 200);
  for (const char* action : {"allocate", "allocate/"}) {
    auto again = f.phone(action, json::Object().always("token", s.token).always("code", CodeA));
    EXPECT_EQ(again.status, 404) << action;
    EXPECT_EQ(message(again), "This Cloud Storage QR expired or was already used.");
  }
  // Still one: the two later attempts were answered from the session alone and never enrolled the
  // code again.
  EXPECT_EQ(f.cloud.count("POST", "/api/v1/vorn-cloud/enroll"), 1);
  // The expiry timer leaves a done session; its lifetime still ends.
  f.time->advance(180s);
  auto expired = f.poll(s.key);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(message(expired), "Cloud Storage QR expired. Generate a new QR.");
}

TEST(CloudStorageQR, DeclinesReachTheDashboard) {
  QRFixture f;
  f.cloud.addCode(CodeB, {.license = "lic-b", .active = false});
  struct Case {
    const char* label;
    // Does the phone's part with the token it is given. The status and message below are what the
    // browser's next poll must return.
    std::function<Called(QRFixture&, const std::string& token)> phone;
    int status;
    std::string message;
  };
  const std::string noPlan =
      "You haven't subscribed to any Cloud Storage plan yet. Please subscribe to a Cloud Storage plan first.";
  const std::vector<Case> cases = {
      {"cancelled on the phone",
       [](QRFixture& f, const std::string& t) {
         // The reason "cancelled" decides the outcome: the answer is 403 with a fixed text, and
         // the phone's own message "x" is dropped.
         return f.phone("reject", json::Object().always("token", t).always("reason", "cancelled").always("message", "x"));
       },
       403, "Cloud storage allocation was cancelled on the phone."},
      {"rejected without a message", [](QRFixture& f, const std::string& t) { return f.phone("reject/", json::Object().always("token", t)); },
       402, "You don't have an active Cloud Storage subscription. Please subscribe to a Cloud Storage plan first."},
      {"rejected with a message",
       [](QRFixture& f, const std::string& t) {
         // The phone's message replaces the standard text once the spaces around it are trimmed.
         return f.phone("reject", json::Object().always("token", t).always("message", "  Plan expired. "));
       },
       402, "Plan expired."},
      {"account without a plan",
       [](QRFixture& f, const std::string& t) { return f.phone("allocate", json::Object().always("token", t).always("code", CodeB)); },
       402, noPlan},
  };
  // Each case begins a session of its own in the same fixture, since a declined one takes no
  // second outcome.
  for (const auto& c : cases) {
    auto s = f.begin();
    auto answer = c.phone(f, s.token);
    // A failed allocation gives the phone the same 402 as the browser, while a rejection is simply
    // confirmed to the phone. Three cases share the status 402, so the message is needed to tell
    // them apart.
    if (c.status == 402 && c.message == noPlan) {
      EXPECT_EQ(answer.status, 402) << c.label;
      EXPECT_EQ(message(answer), noPlan);
    } else {
      EXPECT_EQ(answer.text, "{\"rejected\":true}\n") << c.label;
    }
    auto polled = f.poll(s.key);
    EXPECT_EQ(polled.status, c.status) << c.label;
    EXPECT_EQ(message(polled), c.message) << c.label;
    EXPECT_FALSE(polled.body["ok"].get<bool>());
    // Declined: the QR serves no further outcome.
    EXPECT_EQ(f.phone("reject", json::Object().always("token", s.token)).status, 404) << c.label;
  }
}

TEST(CloudStorageQR, PhoneRequestsThatFindNoWork) {
  QRFixture f(/*withLink=*/false);
  auto s = f.begin();
  auto get = f.phone("details", json::Object().always("token", s.token), "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(message(get), "Send a POST request.");
  auto unknown = f.phone("approve", json::Object().always("token", s.token));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(message(unknown), "Unknown cloud storage action.");
  auto wrong = f.phone("details", json::Object().always("token", s.key));
  EXPECT_EQ(wrong.status, 404) << "the browser's key is not the QR's token";
  EXPECT_EQ(message(wrong), "This Cloud Storage QR expired or was already used.");
  // The token is valid here, so the unknown key alone causes the 400.
  EXPECT_EQ(f.phone("details", json::Object().always("token", s.token).always("extra", 1)).status, 400);

  // Without a link in the process the phone is told so and the session waits on.
  auto noLink = f.phone("allocate", json::Object().always("token", s.token).always("code", CodeA));
  EXPECT_EQ(noLink.status, 503);
  EXPECT_EQ(message(noLink), "Cloud storage service unavailable on this appliance.");
  EXPECT_EQ(f.poll(s.key).status, 202);

  // Cancelled: gone for both sides, and cancelling again is no error.
  auto cancelled = f.cancel(s.key);
  EXPECT_EQ(cancelled.status, 204);
  EXPECT_EQ(cancelled.text, "");
  EXPECT_EQ(f.cancel(s.key).status, 204);
  // The browser gets the same 410 for a cancelled session as for an expired one, while the phone
  // gets 404 for both.
  EXPECT_EQ(f.poll(s.key).status, 410);
  EXPECT_EQ(f.phone("details", json::Object().always("token", s.token)).status, 404);

  // A pending session ends with its lifetime.
  auto later = f.begin();
  // One second before the end the session is still pending. At exactly 180 s it is over, so the
  // last moment does not belong to its lifetime.
  f.time->advance(179s);
  EXPECT_EQ(f.poll(later.key).status, 202);
  f.time->advance(1s);
  EXPECT_EQ(f.poll(later.key).status, 410);
  EXPECT_EQ(f.phone("details", json::Object().always("token", later.token)).status, 404);
}

TEST(CloudStorageQR, ThePhoneSideIsMountedForPairedPhonesOnly) {
  QRFixture f(/*withLink=*/false);
  // Gives the paired network the fixture's own approvals, so a token begun on the dashboard is
  // known there. The fixture is declared first and so outlives the network that uses it.
  pairing::testing::LanFixture lan([&](pairing::testing::LanFixture& l) { l.routes.cloudStorage = f.approvals; });
  auto s = f.begin();
  const std::string body = json::Object().always("token", s.token).line();
  auto phone = lan.pair("phone");
  auto tv = lan.pair("tv", "Lounge");
  // The same body is sent three times and only the credential differs: none gives 401, a paired TV
  // 403 and a paired phone 200.
  EXPECT_EQ(lan.call("POST", "/v1/pair/cloud-storage/details", "", body).status, 401);
  EXPECT_EQ(lan.call("POST", "/v1/pair/cloud-storage/details", tv.credential, body).status, 403);
  auto details = lan.call("POST", "/v1/pair/cloud-storage/details", phone.credential, body);
  EXPECT_EQ(details.status, 200) << details.body;
  EXPECT_EQ(details.headers.get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace vorn::backend
