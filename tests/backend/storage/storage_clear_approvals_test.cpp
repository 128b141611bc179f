/*
 * Checks the handshake that lets recordings be cleared only after a linked phone agrees. A local
 * start creates a request with two separate secrets: the key returned to the screen, used to poll
 * or cancel, and the approval token meant for the phone, used to look up, approve or decline.
 * Approving only marks the request; the next poll runs the helper, once, and its answer is
 * replayed for a while before the request is dropped. The fixture wires the object to a
 * hand-stepped clock, a counting helper and an audit list, so expiry is reached by advancing time
 * and not by waiting.
 */
#include "backend/storage/storage_clear_approvals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/encoding.hpp"
#include "json/read.hpp"
#include "support/approval_harness.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using vorn::testing::RecordingWriter;
using vorn::testing::StepTime;

using Answer = vorn::testing::Called;

struct AuditRow {
  std::string actor, action;
  AuditDetails details;
};

// One object over a real device store, a hand-stepped clock and a counting helper.
struct ClearFixture {
  // The directory is declared first and the approvals object last, and destruction runs the other
  // way: the object whose callbacks point into this fixture goes before the lists, the mutex and
  // the store's directory.
  vorn::testing::TempRoot root;
  std::shared_ptr<pairing::Store> store;
  std::shared_ptr<StepTime> time = std::make_shared<StepTime>();
  std::atomic<int> helperCalls{0};
  std::function<AdminOutcome()> helper = [] {
    return AdminOutcome{200, storageadmin::Result{{}, {}, "Recordings cleared.", true, false}};
  };
  std::vector<storageadmin::Request> sent;
  std::mutex auditMu;
  std::vector<AuditRow> audits;
  std::unique_ptr<StorageClearApprovals> approvals;

  // With withStore false the store pointer stays null although the database is opened, which is
  // how running without a pairing store is tried.
  explicit ClearFixture(bool preview = false, bool withStore = true) {
    auto opened = pairing::Store::Open((root.dir() / "devices.sqlite").string());
    EXPECT_TRUE(opened.ok());
    if (withStore) store = *opened;
    StorageClearSettings s;
    s.fingerprint = preview ? "preview" : "ab12cd";
    s.store = store;
    s.preview = preview;
    s.time = time;
    // Calls whatever helper holds at that moment, so a test can swap it after construction, before
    // the poll that runs it.
    s.executor = [this](const storageadmin::Request& req) {
      ++helperCalls;
      sent.push_back(req);
      return helper();
    };
    s.audit = [this](std::string_view actor, std::string_view action, const AuditDetails& d) {
      std::lock_guard lock(auditMu);
      audits.push_back({std::string(actor), std::string(action), d});
    };
    approvals = std::make_unique<StorageClearApprovals>(std::move(s));
  }

  // The ASSERTs leave only this function; the calling test goes on, and its next start would
  // answer 403.
  void pairPhone() {
    auto offer = store->offer("phone", "");
    ASSERT_TRUE(offer.ok());
    ASSERT_TRUE(store->redeem(offer->token, "Pixel", "phone").ok());
  }



  // Goes through GuardedRoute with StorageClearAccess, unlike the other calls, so that the refusal
  // of a request that isn't local is covered along with the handler.
  Answer start(bool local = true) {
    return vorn::testing::callHandler(GuardedRoute(StorageClearAccess, [this](http::ResponseWriter& w, http::Request& r) { approvals->start(w, r); }), vorn::testing::approvalRequest("POST", "/api/storage/recordings/clear-approval", "", local));
  }
  Answer poll(const std::string& key) {
    return vorn::testing::callHandler([this](auto& w, auto& r) { approvals->result(w, r); },
                vorn::testing::approvalRequest("POST", "/api/storage/recordings/clear-approval/result", tokenBody(key)));
  }
  Answer cancel(const std::string& key) {
    return vorn::testing::callHandler([this](auto& w, auto& r) { approvals->cancel(w, r); },
                vorn::testing::approvalRequest("DELETE", "/api/storage/recordings/clear-approval", tokenBody(key)));
  }
  Answer phone(const std::string& action, const std::string& token, std::string method = "POST") {
    return vorn::testing::callHandler([this](auto& w, auto& r) { approvals->Peer(w, r); },
                vorn::testing::approvalRequest(method, "/v1/pair/storage-approval/" + action, tokenBody(token)));
  }
  Answer pending() {
    return vorn::testing::callHandler([this](auto& w, auto& r) { approvals->Pending(w, r); }, vorn::testing::approvalRequest("GET", "/v1/pair/storage-approval/pending", ""));
  }
  static std::string tokenBody(const std::string& t) { return "{\"token\":\"" + t + "\"}"; }

  // The approval token inside the QR of a start answer, read back from the pending list.
  std::string approvalToken() {
    // Works only while exactly one request is open, because it takes the first entry.
    auto list = pending();
    EXPECT_EQ(list.body["pending"].size(), 1u);
    return list.body["pending"][0]["token"].get<std::string>();
  }
  std::vector<std::string> actions() {
    std::lock_guard lock(auditMu);
    std::vector<std::string> out;
    for (auto& a : audits) out.push_back(a.actor + " " + a.action);
    return out;
  }
};

std::string message(const Answer& a) { return a.body.value("message", std::string()); }

TEST(StorageClearApprovals, StartNeedsALocalRequestAndAPairedPhone) {
  ClearFixture noStore(false, false);
  EXPECT_EQ(noStore.start().status, 403);
  EXPECT_EQ(message(noStore.start()),
            "Link an Korvel Vorn mobile phone first. Clearing recordings always requires mobile approval.");

  ClearFixture f;
  auto none = f.start();
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(message(none), "No linked phone is paired. Pair Korvel Vorn on a phone first—clearing or formatting recordings is blocked without mobile approval.");
  f.pairPhone();
  auto foreign = f.start(/*local=*/false);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(message(foreign), "Open Storage on the local appliance.");
  EXPECT_FALSE(foreign.body["ok"].get<bool>());

  auto ok = f.start();
  ASSERT_EQ(ok.status, 201);
  // 43 characters is what 32 bytes take in base64 without padding: 256 bits / 6, rounded up.
  EXPECT_EQ(ok.body["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(ok.body["expiresIn"].get<int>(), 120);
  EXPECT_EQ(ok.body["summary"].get<std::string>(), StorageClearSummary);
  auto png = crypto::Base64Decode(ok.body["png"].get<std::string>());
  ASSERT_TRUE(png.ok());
  // Byte 0 of a PNG file is 0x89, so the letters begin at offset 1.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_NE(f.approvalToken(), ok.body["token"].get<std::string>());
  EXPECT_EQ(f.actions(), std::vector<std::string>{"local-ui storage_clear_requested"});
}

// In seconds since the start: approved at 100, run at 119, replayed at 121 and 178, gone at 180.
// The answer outlives the 120 s request because it is kept for 60 s counted from the run, and 180
// is 61 s after it.
TEST(StorageClearApprovals, ApprovedClearRunsOnceAndIsReplayed) {
  ClearFixture f;
  f.pairPhone();
  std::string key = f.start().body["token"].get<std::string>();
  std::string token = f.approvalToken();

  EXPECT_EQ(f.poll(key).status, 202);
  EXPECT_EQ(f.phone("details", token).body["summary"].get<std::string>(), StorageClearSummary);
  f.time->advance(100s);
  auto approved = f.phone("approve", token);
  EXPECT_EQ(approved.status, 200);
  EXPECT_TRUE(approved.body["approved"].get<bool>());
  auto again = f.phone("approve", token);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(message(again), "This storage format approval has expired or already been used.");
  // Approval alone starts nothing; the work waits for the screen's next poll.
  EXPECT_EQ(f.helperCalls, 0);

  f.time->advance(19s);
  auto run = f.poll(key);
  EXPECT_EQ(run.status, 200);
  EXPECT_TRUE(run.body["ok"].get<bool>());
  EXPECT_EQ(message(run), "Recordings cleared.");
  ASSERT_TRUE(run.extended);
  EXPECT_EQ(*run.extended, std::chrono::nanoseconds(45s));  // past the server's 15 s write limit
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_TRUE(f.sent[0].phoneApproved && f.sent[0].clearRecordings && f.sent[0].Valid());

  f.time->advance(2s);  // the 120 s timer finds "done" and keeps it
  EXPECT_EQ(f.poll(key).status, 200);
  f.time->advance(57s);
  EXPECT_EQ(f.poll(key).status, 200);
  f.time->advance(2s);  // 60 s after the run began
  auto gone = f.poll(key);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(message(gone), "Mobile approval expired. Request again.");
  EXPECT_EQ(f.helperCalls, 1);
  EXPECT_EQ(f.actions(), (std::vector<std::string>{"local-ui storage_clear_requested", "linked-phone storage_clear_approved",
                                                    "mobile-approved storage_clear_executed"}));
  // Taken only after actions() has returned: that method locks the same non-recursive mutex, and
  // calling it with the lock held would deadlock.
  std::lock_guard lock(f.auditMu);
  EXPECT_EQ(std::get<std::string>(f.audits[2].details.at("message")), "Recordings cleared.");
  EXPECT_TRUE(std::get<bool>(f.audits[2].details.at("ok")));
}

TEST(StorageClearApprovals, HelperFailureIsTheAnswer) {
  ClearFixture f;
  f.pairPhone();
  f.helper = [] { return AdminOutcome{503, storageadmin::Result{{}, {}, "Appliance administration is unavailable.", false, false}}; };
  std::string key = f.start().body["token"].get<std::string>();
  f.phone("approve/", f.approvalToken());  // one trailing slash is ignored
  auto run = f.poll(key);
  EXPECT_EQ(run.status, 503);
  EXPECT_FALSE(run.body["ok"].get<bool>());
  // A failure is a final answer as well: the stored 503 comes back and the helper isn't tried
  // again, so another attempt needs a new request and a new approval.
  EXPECT_EQ(f.poll(key).status, 503);
  EXPECT_EQ(f.helperCalls, 1);
}

TEST(StorageClearApprovals, UnpolledApprovalIsDroppedByTheTimer) {
  ClearFixture f;
  f.pairPhone();
  std::string key = f.start().body["token"].get<std::string>();
  f.phone("approve", f.approvalToken());
  // Approval doesn't extend the request: at 120 s it is dropped even though the phone agreed, and
  // a late poll can't start a clear.
  f.time->advance(120s);
  EXPECT_EQ(f.poll(key).status, 410);
  EXPECT_EQ(f.helperCalls, 0);
}

TEST(StorageClearApprovals, DeclineAndPhoneRefusals) {
  ClearFixture f;
  f.pairPhone();
  std::string key = f.start().body["token"].get<std::string>();
  std::string token = f.approvalToken();
  struct Case {
    std::string action, token, method;
    int status;
    std::string message;
  } cases[] = {
      {"approve", token, "GET", 405, "Send a POST request."},
      {"launch", token, "POST", 404, "Unknown storage approval action."},
      {"approve", "unknown", "POST", 404, "This storage format approval has expired or already been used."},
  };
  // None of these refusals may use up the request, which is why the decline below still finds it.
  for (const auto& c : cases) {
    auto a = f.phone(c.action, c.token, c.method);
    EXPECT_EQ(a.status, c.status) << c.action;
    EXPECT_EQ(message(a), c.message) << c.action;
  }
  EXPECT_TRUE(f.phone("decline", token).body["declined"].get<bool>());
  auto declined = f.poll(key);
  EXPECT_EQ(declined.status, 403);
  EXPECT_EQ(message(declined), "Recording format was declined on the linked mobile phone.");
  // A decided token is spent, so a decline can't be turned into an approval, while the screen goes
  // on getting 403 when it polls again.
  EXPECT_EQ(f.phone("approve", token).status, 404);
  EXPECT_EQ(f.poll(key).status, 403);
  EXPECT_EQ(f.helperCalls, 0);
  EXPECT_EQ(f.pending().body["pending"].size(), 0u);
}

TEST(StorageClearApprovals, BodiesAreCheckedStrictly) {
  ClearFixture f;
  f.pairPhone();
  std::string key = f.start().body["token"].get<std::string>();
  auto bad = [&](http::Request r) { return vorn::testing::callHandler([&](auto& w, auto& q) { f.approvals->result(w, q); }, std::move(r)); };
  // The body holds a live key, so only the content type can be the reason for the refusal.
  auto plain = vorn::testing::approvalRequest("POST", "/api/storage/recordings/clear-approval/result", ClearFixture::tokenBody(key));
  plain.headers().set("Content-Type", "text/plain");
  // An unknown field fails the whole body, even beside a valid token.
  auto extra = vorn::testing::approvalRequest("POST", "/api/storage/recordings/clear-approval/result",
                                     "{\"token\":\"" + key + "\",\"apply\":true}");
  auto large = vorn::testing::approvalRequest("POST", "/api/storage/recordings/clear-approval/result",
                                     "{\"token\":\"" + key + "\"," + std::string(600, ' ') + "}");
  for (auto* r : {&plain, &extra, &large}) {
    auto a = bad(std::move(*r));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(message(a), "Invalid camera approval request.");
  }
}

TEST(StorageClearApprovals, TwelveAtMostUntilOneExpires) {
  ClearFixture f;
  f.pairPhone();
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(f.start().status, 201);
    f.time->advance(1s);
  }
  // The clock stands at 12 s and the oldest request still has 108 s, so the thirteenth is refused.
  // At 121 s the first has lapsed and frees a place.
  auto full = f.start();
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(message(full), "Another recording format approval is already pending.");
  EXPECT_EQ(f.pending().body["pending"].size(), 12u);
  EXPECT_EQ(f.pending().body["pending"][0]["expiresIn"].get<int>() <= 120, true);
  f.time->advance(109s);  // the first is past its time
  EXPECT_EQ(f.start().status, 201);
}

TEST(StorageClearApprovals, CancelDropsTheRequest) {
  ClearFixture f;
  f.pairPhone();
  std::string key = f.start().body["token"].get<std::string>();
  EXPECT_EQ(f.cancel(key).status, 204);
  // An unknown key gets the same 204, so cancelling twice does no harm. The poll below answers
  // 410, the same status as for an expired request.
  EXPECT_EQ(f.cancel("unknown").status, 204);
  EXPECT_EQ(f.poll(key).status, 410);
}

TEST(StorageClearApprovals, TwoConcurrentPollsMakeOneHelperCall) {
  ClearFixture f;
  f.pairPhone();
  vorn::testing::Gate gate;
  f.helper = [&] {
    gate.pass();
    return AdminOutcome{200, storageadmin::Result{{}, {}, "Recordings cleared.", true, false}};
  };
  std::string key = f.start().body["token"].get<std::string>();
  f.phone("approve", f.approvalToken());
  Answer first;
  std::thread runner([&] { first = f.poll(key); });
  // Returns once the first poll is inside the helper, so the second is certain to meet a running
  // clear. The second must answer without waiting for the helper, since the gate opens only
  // afterwards.
  gate.waitEntered();
  auto second = f.poll(key);
  // EXPECT, not ASSERT, until the join: leaving the test with a joinable thread would end the
  // process.
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(second.body["state"].get<std::string>(), "running");
  gate.open();
  runner.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(f.poll(key).status, 200);
  EXPECT_EQ(f.helperCalls, 1);
}

// Preview still takes the approval steps but answers with its own text: the executor isn't called,
// and a null store doesn't block the start.
TEST(StorageClearApprovals, PreviewNeedsNoPhone) {
  ClearFixture f(/*preview=*/true, /*withStore=*/false);
  std::string key = f.start().body["token"].get<std::string>();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(f.pending().body["pending"][0]["fingerprint"].get<std::string>(), "preview");
  f.phone("approve", f.approvalToken());
  auto run = f.poll(key);
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(message(run), "Local preview: recordings cleared after phone approval.");
  EXPECT_EQ(f.helperCalls, 0);
}

TEST(ApprovalQRText, SortedPayloadInUnpaddedBase64Url) {
  // The fields are given out of order to show that the payload is sorted by key, which makes the
  // text the same for the same values.
  std::string text = approvalQRText("wifi-provision", {{"token", "t"}, {"ssid", "Home"}, {"fingerprint", "f"}, {"adapter", "wlan0"}});
  const std::string prefix = "korvel-vorn:wifi-provision:";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text.find('='), std::string::npos);
  auto raw = crypto::Base64RawUrlDecode(text.substr(prefix.size()));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, R"({"adapter":"wlan0","fingerprint":"f","ssid":"Home","token":"t"})");
  EXPECT_EQ(newCameraApprovalToken().size(), 43u);
  EXPECT_NE(newCameraApprovalToken(), newCameraApprovalToken());
}

}  // namespace
}  // namespace vorn::backend
