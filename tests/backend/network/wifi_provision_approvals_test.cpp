/*
 * Exercises the sharing of a Wi-Fi password from a phone by QR code, from opening the QR to the
 * helper call that joins the network. start() opens a session with two tokens: a poll key in its
 * answer and a phone token inside the QR. The phone spends its token on approve or decline through
 * Peer(), and the next result() poll with the key sends an approved join to the helper. Most tests
 * call these methods directly under a hand-stepped clock, so lifetimes are checked to the second;
 * the last two go through the LAN listener and the dashboard handler.
 */
#include "backend/network/wifi_provision_approvals.hpp"
#include "backend/shell/router.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "crypto/encoding.hpp"
#include "json/read.hpp"
#include "pairing/lan_fixture.hpp"
#include "platform/paths.hpp"
#include "support/approval_harness.hpp"
#include "support/fake_helper.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using Answer = vorn::testing::Called;

const std::string Password = "correct horse 42";  // leading/inner spaces are kept as given
const std::string Joined = R"({"message":"Connected to Home.","ok":true})" "\n";

// The real helper exchange over the seam's socket to a fake helper, and a hand-stepped clock.
struct WiFiFixture {
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  std::shared_ptr<vorn::testing::StepTime> time = std::make_shared<vorn::testing::StepTime>();
  // Read when the helper answers, not when the fixture is built, so a test can replace it at any
  // time before the poll that runs the join.
  std::string helperAnswer = Joined;
  // Runs in the helper's callback before the answer is written; a test that blocks here keeps a
  // join in progress for as long as it likes.
  std::function<void()> during = [] {};
  // The callback reads helperAnswer and during through this, so both must stay declared above
  // helper: members are built in order of declaration and destroyed in reverse.
  vorn::testing::FakeHelper helper{root.path(platform::paths::StorageSocket), [this](int fd, const std::string&) {
                                     during();
                                     (void)!::write(fd, helperAnswer.data(), helperAnswer.size());
                                   }};
  std::unique_ptr<WiFiProvisionApprovals> approvals;
  std::vector<std::string> answers;  // every body written, to look for the password in

  explicit WiFiFixture(bool preview = false) {
    // The second argument comes back as the fingerprint in the QR text, which the tests compare
    // with "ab12cd" or "preview".
    auto s = ApplianceWiFiProvisionSettings(sys, preview ? "preview" : "ab12cd");
    s.preview = preview;
    s.time = time;
    approvals = std::make_unique<WiFiProvisionApprovals>(std::move(s));
  }

  // The four call wrappers below return through here, which is what lets expectNoPassword() search
  // their bodies. A call made with callHandler directly is not recorded.
  Answer keep(Answer a) {
    answers.push_back(a.text);
    return a;
  }
  // Goes through GuardedRoute with the route's access rule rather than straight to the handler, so
  // that passing local as false gets the refusal a remote caller would get.
  Answer start(const std::string& adapter = "wlan0", const std::string& ssid = "Home", bool local = true) {
    std::string body = json::Object().always("adapter", adapter).always("ssid", ssid).line();
    return keep(vorn::testing::callHandler(GuardedRoute(WiFiProvisionAccess, [this](http::ResponseWriter& w, http::Request& r) { approvals->start(w, r); }),
                                           vorn::testing::approvalRequest("POST", "/api/network/wifi/qr", body, local)));
  }
  Answer poll(const std::string& key) {
    return keep(vorn::testing::callHandler([this](auto& w, auto& r) { approvals->result(w, r); },
                                           vorn::testing::approvalRequest("POST", "/api/network/wifi/qr/result", tokenBody(key))));
  }
  Answer cancel(const std::string& key) {
    return keep(vorn::testing::callHandler([this](auto& w, auto& r) { approvals->cancel(w, r); },
                                           vorn::testing::approvalRequest("DELETE", "/api/network/wifi/qr", tokenBody(key))));
  }
  // Sends the same three fields whatever the action is. An empty ssid leaves the name given to
  // start() in force; with no name there either, approve is refused.
  Answer phone(const std::string& action, const std::string& token, const std::string& ssid = "",
               const std::string& password = Password, const std::string& method = "POST") {
    std::string body = json::Object().always("token", token).always("ssid", ssid).always("password", password).line();
    return keep(vorn::testing::callHandler([this](auto& w, auto& r) { approvals->Peer(w, r); },
                                           vorn::testing::approvalRequest(method, "/v1/pair/wifi-provision/" + action, body)));
  }
  // Joins the text without escaping, so it suits only tokens that hold no quote or backslash.
  static std::string tokenBody(const std::string& t) { return "{\"token\":\"" + t + "\"}"; }

  std::string qrText(const Answer& started) { return vorn::testing::approvalQRPayload(started, "wifi-provision", root.dir()); }
  // A QR text that does not parse is recorded as a failure and gives an empty token; the test then
  // goes on, and its later calls fail as well.
  std::string phoneToken(const Answer& started) {
    auto v = json::Parse(qrText(started));
    EXPECT_TRUE(v.ok());
    return v.ok() ? (*v)["token"].get<std::string>() : "";
  }
  // Searches for one word of Password, so an answer that held only a trimmed or partial copy would
  // still be caught.
  void expectNoPassword() {
    for (const auto& a : answers) EXPECT_EQ(a.find("horse"), std::string::npos) << a;
  }
};

// Gives an empty string for a body that is not a JSON object, so comparing messages fails normally
// instead of throwing.
std::string message(const Answer& a) { return a.body.is_object() ? a.body.value("message", std::string()) : ""; }

TEST(WiFiProvisionApprovals, ApprovedJoinRunsOnceThroughTheHelperAndIsReplayed) {
  WiFiFixture f;
  // The spaces around both values are there to be trimmed; the answer, the QR and the helper's
  // request below all show them gone.
  auto started = f.start(" wlan0 ", " Home ");
  ASSERT_EQ(started.status, 201);
  const std::string key = started.body["token"].get<std::string>();
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(started.body["expiresIn"].get<int>(), 120);
  EXPECT_EQ(started.body["ssid"].get<std::string>(), "Home");
  const std::string token = f.phoneToken(started);
  EXPECT_EQ(f.qrText(started), R"({"adapter":"wlan0","fingerprint":"ab12cd","ssid":"Home","token":")" + token + "\"}");
  EXPECT_NE(token, key);

  // Neither token acts in the other's place.
  EXPECT_EQ(f.phone("details", key).status, 404);
  EXPECT_EQ(f.poll(token).status, 410);

  EXPECT_EQ(f.poll(key).status, 202);
  // The trailing slash is deliberate: "details/" must act like "details". Reading the details does
  // not spend the token, since the approve below still uses it.
  auto details = f.phone("details/", token);
  EXPECT_EQ(details.status, 200);
  EXPECT_EQ(details.text, "{\"adapter\":\"wlan0\",\"ssid\":\"Home\"}\n");
  // 100 s into the 120 s lifetime, the approval is still in time.
  f.time->advance(100s);
  // The phone sends no name here, so the one from the QR is used and returned.
  auto approved = f.phone("approve", token);
  ASSERT_EQ(approved.status, 200);
  EXPECT_TRUE(approved.body["approved"].get<bool>());
  EXPECT_EQ(approved.body["ssid"].get<std::string>(), "Home");
  // Approval spends the phone's token for every action, including reading the details, while the
  // poll key goes on working.
  for (const char* late : {"approve", "decline", "details"}) {
    auto again = f.phone(late, token);
    EXPECT_EQ(again.status, 404) << late;
    EXPECT_EQ(message(again), "This Wi-Fi QR expired or was already used.");
  }
  // Approving only records the password. The helper is first contacted by the next poll, so
  // nothing joins if the appliance stops asking.
  EXPECT_TRUE(f.helper.requests().empty());

  // The clock now stands at 119 s, the last whole second in which the approved session can still
  // be run.
  f.time->advance(19s);
  auto run = f.poll(key);
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(message(run), "Connected to Home.");
  ASSERT_TRUE(run.extended);  // the helper may take longer than the server's write limit
  auto sent = f.helper.requests();
  ASSERT_EQ(sent.size(), 1u);
  auto line = json::Parse(sent[0]);
  ASSERT_TRUE(line.ok()) << sent[0];
  EXPECT_EQ((*line)["wifi"]["interface"], "wlan0");
  EXPECT_EQ((*line)["wifi"]["ssid"], "Home");
  EXPECT_EQ((*line)["wifi"]["password"], Password);
  // The helper gets only the network's data; the fact that a phone approved it must not appear in
  // the request.
  EXPECT_FALSE(line->contains("phoneApproved"));

  f.time->advance(2s);  // the 120 s timer finds "done" and keeps it
  EXPECT_EQ(f.poll(key).status, 200);
  // This makes 178 s since the start but 59 s since the run at 119 s, so the stored result is
  // still replayed. The next step reaches 61 s and it is gone.
  f.time->advance(57s);
  EXPECT_EQ(message(f.poll(key)), "Connected to Home.");
  f.time->advance(2s);  // 60 s after the run began
  auto gone = f.poll(key);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(message(gone), "Wi-Fi QR expired. Open it again.");
  // The run and its two replays together made a single helper request.
  EXPECT_EQ(f.helper.requests().size(), 1u);
  f.expectNoPassword();
}

TEST(WiFiProvisionApprovals, NameFromThePhoneWhenTheQRHasNone) {
  WiFiFixture f;
  auto started = f.start("wlan0", "");
  ASSERT_EQ(started.status, 201);
  // A missing name is left out of the answer altogether, whereas the QR below carries it as an
  // empty string.
  EXPECT_FALSE(started.body.contains("ssid"));
  const std::string token = f.phoneToken(started);
  EXPECT_EQ(f.qrText(started), R"({"adapter":"wlan0","fingerprint":"ab12cd","ssid":"","token":")" + token + "\"}");
  // A refused approval does not spend the token: the same one succeeds below once a name is sent.
  auto nameless = f.phone("approve", token);
  EXPECT_EQ(nameless.status, 400);
  EXPECT_EQ(message(nameless), "Enter a valid Wi-Fi network name and 8–63 character password.");
  auto named = f.phone("approve", token, " Cabin ");
  ASSERT_EQ(named.status, 200);
  EXPECT_EQ(named.body["ssid"].get<std::string>(), "Cabin");
  EXPECT_EQ(f.poll(started.body["token"].get<std::string>()).status, 200);
  auto line = json::Parse(f.helper.requests().at(0));
  ASSERT_TRUE(line.ok());
  EXPECT_EQ((*line)["wifi"]["ssid"], "Cabin");
}

TEST(WiFiProvisionApprovals, PasswordsOutsideTheRulesStayPending) {
  WiFiFixture f;
  auto started = f.start();
  const std::string token = f.phoneToken(started);
  const std::string key = started.body["token"].get<std::string>();
  // The first two miss the length range by one, at 7 and 64. The other two have an allowed length
  // and fail on their content, a DEL byte and a letter outside ASCII.
  for (const std::string& bad : {std::string(7, 'a'), std::string(64, 'a'), std::string("passw\x7f" "rd"),
                                 std::string("pässword1")}) {
    auto a = f.phone("approve", token, "", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(message(a), "Enter a valid Wi-Fi network name and 8–63 character password.");
    // The session must stay pending after each refusal so that the person can correct the password
    // without a new QR.
    EXPECT_EQ(f.poll(key).body["state"], "pending");
  }
  // A name from the phone is checked even though the QR already has one: 33 bytes is one over the
  // limit. After these five refusals the token still accepts a 63-character password, the longest
  // allowed.
  EXPECT_EQ(f.phone("approve", token, std::string(33, 'n')).status, 400);
  EXPECT_EQ(f.phone("approve", token, "", std::string(63, 'a')).status, 200);
}

TEST(WiFiProvisionApprovals, StartRefusals) {
  WiFiFixture f;
  struct Case {
    std::string adapter, ssid;
    bool local;
    int status;
    std::string message;
  } cases[] = {
      {"wlan0", "Home", false, 403, "Open Network on the local appliance."},
      {"  ", "Home", true, 400, "Choose a Wi-Fi adapter first."},
      {"wl/an0", "Home", true, 400, "Choose a Wi-Fi adapter first."},
      {"wl an0", "Home", true, 400, "Choose a Wi-Fi adapter first."},
      {"wlan0\n", "Home", true, 201, ""},  // trimmed first
      {"wlan0", std::string(33, 'n'), true, 400, "Network name is too long."},
      {"wlan0", std::string(32, 'n'), true, 201, ""},
  };
  for (const auto& c : cases) {
    auto a = f.start(c.adapter, c.ssid, c.local);
    EXPECT_EQ(a.status, c.status) << c.adapter << "/" << c.ssid;
    // The message column matters only for refusals, so accepted cases leave it empty.
    if (c.status != 201) EXPECT_EQ(message(a), c.message);
  }
  // Calls the handler without the guard. The adapter is valid, but the body holds a password field
  // and no ssid, and the answer is the one for a malformed request instead of the adapter message.
  auto extra = vorn::testing::callHandler([&](auto& w, auto& r) { f.approvals->start(w, r); },
                                          vorn::testing::approvalRequest("POST", "/api/network/wifi/qr",
                                                                         R"({"adapter":"wlan0","password":"x"})"));
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(message(extra), "Invalid camera approval request.");
}

TEST(WiFiProvisionApprovals, TwelveAtMostUntilOneExpires) {
  WiFiFixture f;
  // The starts fall at 0 to 11 s, one second apart, so that the sessions do not all expire
  // together.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(f.start().status, 201);
    f.time->advance(1s);
  }
  auto full = f.start();
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(message(full), "Wi-Fi QR pairing is busy. Try again shortly.");
  // The clock goes from 12 s to 121 s. The session opened at 0 s ended at 120 s, which frees a
  // place for the next start.
  f.time->advance(109s);  // the first is past its time
  EXPECT_EQ(f.start().status, 201);
}

TEST(WiFiProvisionApprovals, DeclineThenExpiryAndPhoneRefusals) {
  WiFiFixture f;
  auto started = f.start();
  const std::string key = started.body["token"].get<std::string>();
  const std::string token = f.phoneToken(started);
  // Neither a wrong method nor an unknown action spends the token, so the decline below still
  // works with it.
  auto get = f.phone("approve", token, "", Password, "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(message(get), "Send a POST request.");
  auto unknown = f.phone("launch", token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(message(unknown), "Unknown Wi-Fi QR action.");
  EXPECT_TRUE(f.phone("decline", token).body["declined"].get<bool>());
  // The refusal is kept and repeated for later polls until the session's lifetime ends; reading it
  // once does not remove it.
  for (int i = 0; i < 2; ++i) {
    auto declined = f.poll(key);
    EXPECT_EQ(declined.status, 403);
    EXPECT_EQ(message(declined), "Wi-Fi sharing was cancelled on the phone.");
  }
  f.time->advance(120s);
  EXPECT_EQ(f.poll(key).status, 410);
  EXPECT_TRUE(f.helper.requests().empty());
}

TEST(WiFiProvisionApprovals, PhoneCallsAfterTheLifetimeAndCancel) {
  WiFiFixture f;
  auto started = f.start();
  const std::string key = started.body["token"].get<std::string>();
  const std::string token = f.phoneToken(started);
  // Exactly 120 s already counts as expired; the lifetime does not include its last instant.
  f.time->advance(120s);
  EXPECT_EQ(f.phone("details", token).status, 404);

  auto second = f.start();
  const std::string key2 = second.body["token"].get<std::string>();
  // Cancelling gives 204 whether the session exists, is already gone or never existed, so a caller
  // can repeat it without checking first.
  EXPECT_EQ(f.cancel(key2).status, 204);
  EXPECT_EQ(f.cancel(key2).status, 204);
  EXPECT_EQ(f.cancel("unknown").status, 204);
  EXPECT_EQ(f.poll(key2).status, 410);
  // Cancelling by the poll key also ends the phone's token, although the phone was never told.
  EXPECT_EQ(f.phone("approve", f.phoneToken(second)).status, 404);
}

TEST(WiFiProvisionApprovals, HelperRefusalEndsTheSession) {
  WiFiFixture f;
  // The helper answers properly but with ok false. That becomes a 409 with the helper's own
  // message, and the second poll repeats it without a second request.
  f.helperAnswer = R"({"message":"Wi-Fi connection failed.","ok":false})" "\n";
  auto started = f.start();
  const std::string key = started.body["token"].get<std::string>();
  f.phone("approve", f.phoneToken(started));
  auto run = f.poll(key);
  EXPECT_EQ(run.status, 409);
  EXPECT_EQ(message(run), "Wi-Fi connection failed.");
  EXPECT_EQ(f.poll(key).status, 409);
  EXPECT_EQ(f.helper.requests().size(), 1u);
  f.expectNoPassword();
}

TEST(WiFiProvisionApprovals, OnePollRunsWhileOthersSeeRunning) {
  WiFiFixture f;
  vorn::testing::Gate gate;
  // Holds the helper's answer back, which keeps the first poll inside its run until gate.open().
  f.during = [&] { gate.pass(); };
  auto started = f.start();
  const std::string key = started.body["token"].get<std::string>();
  f.phone("approve", f.phoneToken(started));
  Answer first;
  // From here to the join, use EXPECT and not ASSERT: an early return would destroy a joinable
  // thread, which terminates the program.
  std::thread runner([&] { first = f.poll(key); });
  // Without this wait the second poll could arrive first and start the run itself, then block at
  // the gate in this thread.
  gate.waitEntered();
  auto second = f.poll(key);
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(second.body["state"], "running");
  f.time->advance(121s);  // the lifetime timer leaves a running session alone
  EXPECT_EQ(f.poll(key).status, 410);  // ...but its own 60 s have passed
  // The runner adds to answers once the gate opens, and keep() takes no lock, so this thread must
  // make no fixture call before the join.
  gate.open();
  runner.join();
  // The poll that ran the join still gets its result, although the session expired for other
  // callers while it waited.
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(f.helper.requests().size(), 1u);
}

TEST(WiFiProvisionApprovals, PreviewNeedsNoHelper) {
  WiFiFixture f(/*preview=*/true);
  // Preview goes through the same start, approve and poll steps, but the poll answers with a
  // sample message and the helper sees no request.
  auto started = f.start();
  EXPECT_NE(f.qrText(started).find("\"fingerprint\":\"preview\""), std::string::npos);
  f.phone("approve", f.phoneToken(started));
  auto run = f.poll(started.body["token"].get<std::string>());
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(message(run), "Sample Wi-Fi connected via mobile QR.");
  EXPECT_TRUE(f.helper.requests().empty());
}

// The phone's side as the paired LAN API serves it, over TLS to the real listener.
TEST(WiFiProvisionApprovals, PhoneRoutesAreMountedForPairedPhonesOnly) {
  // Used here for its temporary root, clock and fake helper. Its own approvals object is dropped
  // below, so the LAN routes and the appliance's calls share a single one.
  WiFiFixture f;
  std::shared_ptr<WiFiProvisionApprovals> shared;
  pairing::testing::LanFixture lan([&](pairing::testing::LanFixture& l) {
    // Takes the fingerprint from the LAN side, so the QR names the certificate identity of the
    // listener the phone will reach.
    auto s = ApplianceWiFiProvisionSettings(f.sys, l.routes.fingerprint);
    s.time = f.time;
    shared = std::make_shared<WiFiProvisionApprovals>(std::move(s));
    l.routes.wifiProvision = shared;
  });
  f.approvals.reset();
  auto started = vorn::testing::callHandler([&](auto& w, auto& r) { shared->start(w, r); },
                                            vorn::testing::approvalRequest("POST", "/api/network/wifi/qr", R"({"adapter":"wlan0","ssid":""})"));
  ASSERT_EQ(started.status, 201);
  auto payload = json::Parse(f.qrText(started));
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ((*payload)["fingerprint"], lan.identity.fingerprint);
  // The same body serves every call. The details answer still shows an empty ssid, because a name
  // sent by the phone counts only when it approves.
  const std::string body = json::Object().always("token", (*payload)["token"].get<std::string>()).always("ssid", "Cabin").always("password", Password).line();

  auto phone = lan.pair("phone");
  auto tv = lan.pair("tv", "Lounge");
  // A call without a credential gets 401 and a paired TV gets 403. Neither spends the token, since
  // the phone approves with it afterwards.
  EXPECT_EQ(lan.call("POST", "/v1/pair/wifi-provision/approve", "", body).status, 401);
  EXPECT_EQ(lan.call("POST", "/v1/pair/wifi-provision/approve", tv.credential, body).status, 403);
  auto details = lan.call("POST", "/v1/pair/wifi-provision/details", phone.credential, body);
  EXPECT_EQ(details.status, 200);
  EXPECT_EQ(details.body, "{\"adapter\":\"wlan0\",\"ssid\":\"\"}\n");
  auto approved = lan.call("POST", "/v1/pair/wifi-provision/approve", phone.credential, body);
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.body, "{\"approved\":true,\"ssid\":\"Cabin\"}\n");
  EXPECT_EQ(approved.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(approved.body.find("horse"), std::string::npos);

  // The poll goes to the object the listener used, which shows that an approval over TLS reaches
  // the session opened locally.
  auto run = vorn::testing::callHandler([&](auto& w, auto& r) { shared->result(w, r); },
                                        vorn::testing::approvalRequest("POST", "/api/network/wifi/qr/result",
                                                                       WiFiFixture::tokenBody(started.body["token"].get<std::string>())));
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(json::Parse(f.helper.requests().at(0)).value()["wifi"]["ssid"], "Cabin");
}

}  // namespace
}  // namespace vorn::backend

namespace vorn::backend {
namespace {

// Without the LAN side only preview offers the routes.
TEST(WiFiProvisionApprovals, RoutesInPreviewAndWithoutTheLanSide) {
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  // These options set up no LAN side, and HandlerWithPairing gets a null pointer below, so preview
  // is the only difference between the two rounds.
  DashboardOptions o;
  o.sys = &sys;
  o.stateDirectory = root.dir().string() + "/state";
  o.runtimeDirectory = "/tmp/elsewhere";
  for (bool preview : {false, true}) {
    auto handler = HandlerWithPairing(std::make_shared<vorn::testing::MemoryFiles>(), preview, nullptr, o);
    auto started = vorn::testing::callHandler(handler, vorn::testing::approvalRequest("POST", "/api/network/wifi/qr", R"({"adapter":"wlan0","ssid":"Home"})"));
    if (!preview) {
      EXPECT_TRUE(started.status == 404 || started.status == 405) << started.status;  // the router's own refusal
      continue;
    }
    EXPECT_EQ(started.status, 201);
    auto polled = vorn::testing::callHandler(handler, vorn::testing::approvalRequest("POST", "/api/network/wifi/qr/result",
                                                                                     "{\"token\":\"" + started.body["token"].get<std::string>() + "\"}"));
    // 202 means the session exists and is still waiting, as no phone has approved it.
    EXPECT_EQ(polled.status, 202);
  }
}

}  // namespace
}  // namespace vorn::backend
