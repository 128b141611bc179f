/*
 * Stores portal events and later sends them as signed requests. Enqueueing turns the payload into
 * JSON text, writes it to the link's store and wakes the delivery; a flush takes a batch of due
 * rows and posts them one by one. An accepted row is removed and any other is given a later retry
 * time. The stored text is what gets signed and sent, so a retry repeats the same body.
 */
#include "backend/portal/portal_queue.hpp"

#include <algorithm>

#include "backend/portal/portal_address.hpp"
#include "backend/portal/portal_link.hpp"
#include "backend/portal/portal_store.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hmac.hpp"
#include "crypto/random.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

constexpr auto DeliveryTimeout = std::chrono::seconds(10);
constexpr std::int64_t MaxDoublings = 6;

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

json::Object PendrixEventPayload::toJson() const {
  return json::Object()
      .always("event_type", event_type)
      .always("camera_name", camera_name)
      .whenNotEmpty("person_id", person_id)
      .whenNotEmpty("person_name", person_name)
      .whenNotEmpty("person_role", person_role)
      .whenNotEmpty("plate_number", plate_number)
      .whenNotEmpty("violations", violations)
      .whenNotEmpty("zone_name", zone_name)
      .whenNotEmpty("shift_name", shift_name)
      .whenNotEmpty("snapshot_base64", snapshot_base64)
      .always("occurred_at", occurred_at)
      .whenNotEmpty("metadata", metadata);
}

std::string computePendrixHMAC(std::string_view secret, std::string_view body) {
  return "sha256=" + crypto::HexEncode(crypto::HmacSha256(secret, body));
}

// The delay is 15 s shifted left by the earlier failures: 0 gives 15 s, 3 gives 120 s, and 6 or
// more gives 960 s. The clamp also keeps negative or huge counts out of the shift, where they
// would be undefined.
std::chrono::seconds PendrixRetryDelay(std::int64_t attemptsBefore) {
  const std::int64_t doublings = std::clamp<std::int64_t>(attemptsBefore, 0, MaxDoublings);
  return std::chrono::seconds(15LL << doublings);
}

Status EnqueuePendrixEvent(pendrixLink& link, PendrixEventPayload payload) {
  const PendrixConfig c = link.loadPendrixConfig();
  // The signing secret is not required here, although a flush does require it. Events queued
  // without one wait in the store until it is set.
  if (!c.enabled || c.pendrixUrl.empty() || c.apiKey.empty()) return {};
  // Rounded down once, so that the due time and the text stamp name the same second.
  const auto now = std::chrono::floor<std::chrono::seconds>(link.sys().now());
  const std::string stamp = timefmt::FormatRFC3339(now);
  if (payload.occurred_at.empty()) payload.occurred_at = stamp;
  const std::string body = payload.toJson().text();
  auto store = link.openPendrixDB();
  if (!store) return store.error();
  Status queued = (*store)->enqueue(crypto::RandomText(), payload.event_type, body, unixSeconds(now), stamp);
  // The delivery is woken only after the row is stored, so that it has something to find.
  if (queued.ok()) link.wakeDelivery();
  return queued;
}

int flushPendrixQueueOnce(pendrixLink& link, const tasks::Context& ctx, const http::Client* given) {
  const PendrixConfig c = link.loadPendrixConfig();
  if (!c.enabled || c.pendrixUrl.empty() || c.apiKey.empty() || c.hmacSecret.empty()) return 0;
  // The address is checked before any request carries the key. A refusal leaves the rows queued
  // with their retry times unchanged.
  if (!CheckPortalBase(link.settings().addresses, c.pendrixUrl)) return 0;
  auto store = link.openPendrixDB();
  if (!store) return 0;
  auto due = (*store)->dueEvents(unixSeconds(link.sys().now()), PendrixBatchLimit);
  if (!due) return 0;
  const http::Client made = link.client(DeliveryTimeout);
  const http::Client& client = given ? *given : made;
  const std::string url = TrimPendrixUrl(c.pendrixUrl) + "/api/v1/korvel/events";
  int delivered = 0;
  for (const pendrixQueuedEvent& e : *due) {
    // A cancelled pass stops between events; the rows not reached stay as they are for a later
    // pass.
    if (ctx.done()) break;
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = PendrixKeyHeaders(c);
    req.headers.set("Content-Type", "application/json");
    // The signature covers exactly the bytes sent as the body below. Encoding the JSON again in
    // between could change them and break the match.
    req.headers.set("X-Korvel-Signature", computePendrixHMAC(c.hmacSecret, e.payloadJson));
    req.body = http::RequestBody::bytes(e.payloadJson);
    auto answer = client.send(ctx, req);
    // The event counts as delivered on any 2xx answer, even if removing its row fails; such a row
    // can be sent again.
    if (answer && answer->status >= 200 && answer->status <= 299) {
      (void)(*store)->remove(e.id);
      ++delivered;
      continue;
    }
    // The clock is read again here, so the delay runs from this failure and not from the start of
    // the pass. A failure does not stop the batch: the next event is still tried.
    const auto retryAt = link.sys().now() + PendrixRetryDelay(e.attempts);
    (void)(*store)->retryLater(e.id, unixSeconds(retryAt));
  }
  return delivered;
}

}  // namespace vorn::backend
