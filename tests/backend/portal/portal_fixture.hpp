#pragma once
// A portal link rooted in a temporary folder, on a clock the test moves, linked to a
// stand-in portal on loopback.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/portal/portal_link.hpp"
#include "portal_standin.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {

inline constexpr const char* TestKey = "pk_live_0123456789abcdef";
inline constexpr const char* TestSecret = "whsec_portal_signing_secret";

struct QueueRow {
  std::string id, eventType, payload, createdAt;
  std::int64_t attempts = 0, nextRetryAt = 0;
};

struct PortalLinkFixture {
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  std::chrono::system_clock::time_point now =
      std::chrono::sys_days(std::chrono::year(2026) / 3 / 14) + std::chrono::hours(9);
  std::string state = (root.dir() / "state").string();
  vorn::testing::PortalStandIn portal{TestKey, TestSecret};
  pendrixLink link{settings()};

  PortalLinkFixture() { sys.setClock([this] { return now; }); }

  PendrixSettings settings() {
    PendrixSettings s;
    s.sys = &sys;
    s.stateDirectory = state;
    s.addresses.allowLoopbackForTests = true;
    return s;
  }

  // Linked to the stand-in: enabled, its address, the key and the secret.
  void linkUp(bool withSecret = true) {
    PendrixConfig c;
    c.enabled = true;
    c.pendrixUrl = portal.base();
    c.tenantId = "tenant-7";
    c.apiKey = TestKey;
    if (withSecret) c.hmacSecret = TestSecret;
    ASSERT_TRUE(link.savePendrixConfig(c));
  }

  std::int64_t unixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  }

  std::vector<QueueRow> rows() const {
    SQLite::Database db(state + "/pendrix_bridge.db", SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT id, event_type, payload_json, created_at, attempts, next_retry_at FROM "
                        "pendrix_event_queue ORDER BY created_at, id");
    std::vector<QueueRow> out;
    while (q.executeStep())
      out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                     q.getColumn(3).getString(), q.getColumn(4).getInt64(), q.getColumn(5).getInt64()});
    return out;
  }
};

}  // namespace vorn::backend
