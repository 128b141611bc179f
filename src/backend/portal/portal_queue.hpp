#pragma once
// The portal's event queue: business events stored durably in the link's store and
// delivered later in small batches, each signed with HMAC-SHA256 under the link's secret.
// Delivery is at least once: a row leaves the queue only when the portal answered 2xx.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "http/client.hpp"
#include "json/object.hpp"
#include "json/value.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

class pendrixLink;

// The body of one event, keys in this order.
struct PendrixEventPayload {
  std::string event_type;
  std::string camera_name;
  std::string person_id;
  std::string person_name;
  std::string person_role;
  std::string plate_number;
  std::vector<std::string> violations;
  std::string zone_name;
  std::string shift_name;
  std::string snapshot_base64;
  std::string occurred_at;  // RFC 3339, UTC; the enqueue time when left empty
  json::Value metadata = json::Value::object();

  json::Object toJson() const;
};

inline constexpr int PendrixBatchLimit = 25;

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `secret`.
std::string computePendrixHMAC(std::string_view secret, std::string_view body);

// The wait after a failed delivery, by failures before it: 15 s doubled per failure, at most 960 s.
std::chrono::seconds PendrixRetryDelay(std::int64_t attemptsBefore);

// Queues one event. With the link off (not enabled, or no address or key) the event is
// dropped without error.
Status EnqueuePendrixEvent(pendrixLink& link, PendrixEventPayload payload);

// One delivery pass: up to 25 due rows, oldest first, one request at a time. The number
// delivered; 0 when the link is off or has no signing secret. Without `client` one with a
// 10 s time-out is made.
int flushPendrixQueueOnce(pendrixLink& link, const tasks::Context& ctx, const http::Client* client = nullptr);

}  // namespace vorn::backend
