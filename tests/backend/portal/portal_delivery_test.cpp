#include "backend/portal/portal_delivery.hpp"

#include "backend/portal/portal_link.hpp"
#include "backend/portal/portal_queue.hpp"
#include "portal_fixture.hpp"
#include "support/time_scale.hpp"
#include "tasks/group.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

TEST(PortalDelivery, WaitsUntilTheEarliestRowIsDueAtMostTheSyncInterval) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> due;  // relative to now
    int interval;
    std::chrono::seconds wait;
  };
  const Case cases[] = {
      {"empty queue", std::nullopt, 30, 30min},
      {"due now", 0, 30, 0s},
      {"overdue", -600, 30, 0s},
      {"retry in 15 s", 15, 30, 15s},
      {"retry after the interval", 7200, 30, 30min},
      {"interval of 5 minutes", 960, 5, 5min},
      {"no interval", std::nullopt, 0, PendrixIdleWait},
  };
  const std::int64_t now = 1'773'478'800;
  for (const Case& c : cases) {
    const auto due = c.due ? std::optional<std::int64_t>(now + *c.due) : std::nullopt;
    EXPECT_EQ(PendrixDeliveryWait(now, due, c.interval), c.wait) << c.name;
  }
}

PendrixEventPayload tableEvent(std::string zone) {
  PendrixEventPayload p;
  p.event_type = "table_status_changed";
  p.camera_name = "Dining";
  p.zone_name = std::move(zone);
  return p;
}

// No one asks for a sync: a queued event goes out on its own, and events queued while the
// link had no signing secret go out once a save completes it.
TEST(PortalDelivery, QueuedEventsReachThePortalWithoutASync) {
  PortalLinkFixture f;
  f.linkUp();
  tasks::Group background;
  background.start([&](const tasks::Context& ctx) { RunPendrixDelivery(f.link, ctx); });

  ASSERT_TRUE(EnqueuePendrixEvent(f.link, tableEvent("T1")));
  ASSERT_TRUE(f.portal.waitFor("POST", "/api/v1/korvel/events", 1, vorn::testing::scaled(30s)));
  ASSERT_TRUE(EnqueuePendrixEvent(f.link, tableEvent("T2")));
  ASSERT_TRUE(f.portal.waitFor("POST", "/api/v1/korvel/events", 2, vorn::testing::scaled(30s)));
  ASSERT_EQ(f.portal.accepted().size(), 2u);
  EXPECT_NE(f.portal.accepted()[0].find("\"T1\""), std::string::npos);
  EXPECT_NE(f.portal.accepted()[1].find("\"T2\""), std::string::npos);

  f.linkUp(false);
  ASSERT_TRUE(EnqueuePendrixEvent(f.link, tableEvent("T3")));
  f.linkUp(true);
  ASSERT_TRUE(f.portal.waitFor("POST", "/api/v1/korvel/events", 3, vorn::testing::scaled(30s)));
  EXPECT_NE(f.portal.accepted().back().find("\"T3\""), std::string::npos);
  background.stop();
  EXPECT_TRUE(f.rows().empty());
}

}  // namespace
}  // namespace vorn::backend
