/*
 * Tests the stored queue between the appliance and the portal: events go in as rows, and a flush
 * pass signs, sends and deletes them or pushes them back. A fixture supplies a test portal that
 * records what it accepts, and a clock that moves only when a test moves it, so due times can be
 * checked to the second. Enqueuing comes first in each delivery test, and the rows are read before
 * a pass because delivered ones disappear.
 */
#include "backend/portal/portal_queue.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "backend/portal/portal_store.hpp"
#include "json/read.hpp"
#include "portal_fixture.hpp"
#include "support/time_scale.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

// The zone is what tells the events apart. The time is left unset, so enqueuing fills it in from
// the fixture's clock.
PendrixEventPayload tableEvent(std::string zone) {
  PendrixEventPayload p;
  p.event_type = "table_status_changed";
  p.camera_name = "Dining";
  p.zone_name = std::move(zone);
  return p;
}

TEST(PortalQueue, EventsOfALinkThatIsOffAreDropped) {
  struct Case {
    const char* name;
    bool enabled;
    bool url;
    bool key;
  };
  // Each case lacks exactly one of the three things a link needs.
  for (const Case& c : {Case{"not enabled", false, true, true}, Case{"no address", true, false, true},
                        Case{"no key", true, true, false}}) {
    PortalLinkFixture f;
    PendrixConfig cfg;
    cfg.enabled = c.enabled;
    if (c.url) cfg.pendrixUrl = f.portal.base();
    if (c.key) cfg.apiKey = TestKey;
    ASSERT_TRUE(f.link.savePendrixConfig(cfg));
    // Dropping counts as success: the caller sees no error, and only the empty table shows that
    // nothing was stored.
    EXPECT_TRUE(EnqueuePendrixEvent(f.link, tableEvent("T1"))) << c.name;
    EXPECT_TRUE(f.rows().empty()) << c.name;
  }
}

TEST(PortalQueue, StoresThePayloadWithItsTimesAndCountsIt) {
  PortalLinkFixture f;
  f.linkUp();
  ASSERT_TRUE(EnqueuePendrixEvent(f.link, tableEvent("T4")));
  f.now += 1s;
  // This event brings its own time, an hour earlier. The payload keeps 08:00:00, while the row's
  // creation time comes from the clock at 09:00:01.
  PendrixEventPayload given = tableEvent("T5");
  given.occurred_at = "2026-03-14T08:00:00Z";
  given.violations = {"no_helmet"};
  given.metadata = json::Value::object();
  given.metadata["status"] = "OCCUPIED";
  ASSERT_TRUE(EnqueuePendrixEvent(f.link, given));

  auto rows = f.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].payload,
            R"({"event_type":"table_status_changed","camera_name":"Dining","zone_name":"T4","occurred_at":"2026-03-14T09:00:00Z"})");
  EXPECT_EQ(rows[1].payload,
            R"({"event_type":"table_status_changed","camera_name":"Dining","violations":["no_helmet"],"zone_name":"T5",)"
            R"("occurred_at":"2026-03-14T08:00:00Z","metadata":{"status":"OCCUPIED"}})");
  EXPECT_EQ(rows[0].createdAt, "2026-03-14T09:00:00Z");
  EXPECT_EQ(rows[1].createdAt, "2026-03-14T09:00:01Z");
  EXPECT_EQ(rows[1].nextRetryAt, f.unixNow()) << "due at once";
  for (const QueueRow& r : rows) {
    EXPECT_EQ(r.eventType, "table_status_changed");
    EXPECT_EQ(r.attempts, 0);
    EXPECT_EQ(r.id.size(), 26u);
  }
  EXPECT_EQ(f.link.loadPendrixConfig().queuedEvents, 2);
}

TEST(PortalQueue, TheSignatureCoversExactlyTheStoredBytes) {
  PortalLinkFixture f;
  f.linkUp();
  // Accented letters and quotes can be encoded in more than one way, so encoding the event again
  // before signing or sending could change its bytes. Signature and body must both come from the
  // stored text.
  PendrixEventPayload p = tableEvent("Terrasse \xc3\xa9t\xc3\xa9 \"4\"");
  p.snapshot_base64 = "/9j/4AAQ";
  ASSERT_TRUE(EnqueuePendrixEvent(f.link, p));
  const std::string stored = f.rows().at(0).payload;

  EXPECT_EQ(flushPendrixQueueOnce(f.link, tasks::Context()), 1);
  EXPECT_EQ(f.portal.accepted(), std::vector<std::string>{stored}) << "the stand-in checked the signature itself";
  auto calls = f.portal.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].signature, computePendrixHMAC(TestSecret, stored));
  EXPECT_EQ(calls[0].key, TestKey);
  EXPECT_EQ(calls[0].tenant, "tenant-7");
  EXPECT_EQ(calls[0].contentType, "application/json");
  EXPECT_TRUE(f.rows().empty()) << "delivered rows leave the queue";
  // A known vector: the key and message of RFC 4231's second case.
  EXPECT_EQ(computePendrixHMAC("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(PortalQueue, RetryDelaysDoubleFromFifteenSecondsToSixteenMinutes) {
  // The delay is 15 seconds doubled per earlier attempt: 3 gives 15 * 8 = 120, and 6 gives 15 * 64
  // = 960, the ceiling. The entry for 1000 would overflow if the doubling were done before the
  // limit.
  const std::pair<std::int64_t, std::int64_t> table[] = {{0, 15},  {1, 30},  {2, 60},  {3, 120},
                                                         {4, 240}, {5, 480}, {6, 960}, {9, 960}, {1000, 960}};
  for (auto [attempts, seconds] : table) EXPECT_EQ(PendrixRetryDelay(attempts).count(), seconds) << attempts;
}

TEST(PortalQueue, APortalAnswering500KeepsTheRowAndPushesItBack) {
  PortalLinkFixture f;
  f.linkUp();
  ASSERT_TRUE(EnqueuePendrixEvent(f.link, tableEvent("T1")));
  f.portal.failEvents(1000);
  for (int failures = 0; failures < 10; ++failures) {
    const QueueRow before = f.rows().at(0);
    ASSERT_EQ(before.attempts, failures);
    // Moves the clock exactly to the due time, so a row due right now must be sent. The first
    // round adds nothing; later rounds add the one second left over from the early pass.
    f.now += std::chrono::seconds(before.nextRetryAt - f.unixNow());
    EXPECT_EQ(flushPendrixQueueOnce(f.link, tasks::Context()), 0);
    const QueueRow after = f.rows().at(0);
    EXPECT_EQ(after.attempts, failures + 1);
    const std::int64_t delay = after.nextRetryAt - f.unixNow();
    if (failures == 3) EXPECT_EQ(delay, 120) << "fourth failure";
    if (failures == 9) EXPECT_EQ(delay, 960) << "tenth failure";
    // The delay follows the attempts made before this failure, so the fourth failure uses 3 and
    // waits 120 seconds.
    EXPECT_EQ(delay, PendrixRetryDelay(failures).count());
    // Not due yet: a pass a second early sends nothing.
    f.now += std::chrono::seconds(delay - 1);
    const int sent = f.portal.count("POST", "/api/v1/korvel/events");
    EXPECT_EQ(flushPendrixQueueOnce(f.link, tasks::Context()), 0);
    EXPECT_EQ(f.portal.count("POST", "/api/v1/korvel/events"), sent);
  }
  EXPECT_EQ(f.rows().size(), 1u) << "never dropped";
}

TEST(PortalQueue, APassSendsTheTwentyFiveOldestDueRows) {
  PortalLinkFixture f;
  f.linkUp();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(EnqueuePendrixEvent(f.link, tableEvent("T" + std::to_string(i))));
    // Gives each row its own creation second, so the order of sending is fixed.
    f.now += 1s;
  }
  const auto queued = f.rows();
  // One pass stops at 25 rows; the other five wait for the next call.
  EXPECT_EQ(flushPendrixQueueOnce(f.link, tasks::Context()), 25);
  const auto accepted = f.portal.accepted();
  ASSERT_EQ(accepted.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(accepted[i], queued[i].payload) << i;
  EXPECT_EQ(f.rows().size(), 5u);
  EXPECT_EQ(flushPendrixQueueOnce(f.link, tasks::Context()), 5);
  EXPECT_TRUE(f.rows().empty());
}

TEST(PortalQueue, WithoutASigningSecretNothingIsSent) {
  PortalLinkFixture f;
  f.linkUp(false);
  ASSERT_TRUE(EnqueuePendrixEvent(f.link, tableEvent("T1")));
  // Without the secret the pass returns 0 and the event stays queued.
  EXPECT_EQ(flushPendrixQueueOnce(f.link, tasks::Context()), 0);
  EXPECT_EQ(f.portal.count("POST", "/api/v1/korvel/events"), 0);
  EXPECT_EQ(f.rows().size(), 1u);
}

// A pass killed with SIGKILL in the middle of a delivery: every row it had delivered is gone
// from the queue, the one in flight is still there, and a second pass sends the rest, so the
// portal accepts each event exactly once.
TEST(PortalQueue, AFlushKilledMidwayLosesAndDuplicatesNothing) {
  PortalLinkFixture f;
  f.linkUp();
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(EnqueuePendrixEvent(f.link, tableEvent("T" + std::to_string(i))));
    f.now += 1s;
  }
  const auto queued = f.rows();
  f.portal.holdEvent(6);
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    // An SQLite connection must not be used across a fork, so the child opens its own link. It
    // leaves through _exit, which skips the destructors and the test runner's cleanup that belong
    // to the parent.
    pendrixLink own(f.settings());
    (void)flushPendrixQueueOnce(own, tasks::Context());
    ::_exit(0);
  }
  // The kill must land while the sixth delivery is open, so the parent waits for the portal to
  // hold it.
  ASSERT_TRUE(f.portal.waitHeld(vorn::testing::scaled(30s))) << "the sixth delivery reached the portal";
  ASSERT_EQ(::kill(kid, SIGKILL), 0);
  int status = 0;
  // Waits for the child to be gone before the portal lets the held request go.
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  f.portal.release();  // the held delivery's client is gone: the portal does not take it

  EXPECT_EQ(f.portal.accepted().size(), 5u);
  EXPECT_EQ(f.rows().size(), 7u) << "the five accepted rows were deleted before the kill";
  EXPECT_EQ(flushPendrixQueueOnce(f.link, tasks::Context()), 7);

  const auto accepted = f.portal.accepted();
  // Multisets ignore order but keep repeats, so an event accepted twice would show; a plain set
  // would hide it.
  std::multiset<std::string> got(accepted.begin(), accepted.end());
  std::multiset<std::string> want;
  for (const QueueRow& r : queued) want.insert(r.payload);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(f.rows().empty());
}

}  // namespace
}  // namespace vorn::backend
