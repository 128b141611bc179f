#pragma once
// The queue's background delivery: events reach the portal on their own, soon after they
// are queued and again when a postponed row falls due, not only when someone asks for a
// sync. One pass at a time, so rows go out in order.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "tasks/context.hpp"
#include "tasks/group.hpp"

namespace vorn::backend {

class pendrixLink;

// The longest wait between passes while nothing is queued; a queued event wakes it at once.
inline constexpr std::chrono::minutes PendrixIdleWait{30};

// How long to wait before the next pass: until the earliest postponed row is due, at most the
// link's sync interval; no wait at all when rows are due now. `nowUnix` is the link's clock.
std::chrono::seconds PendrixDeliveryWait(std::int64_t nowUnix, std::optional<std::int64_t> earliestDue,
                                         int syncIntervalMinutes);

// Runs delivery passes until `ctx` ends.
void RunPendrixDelivery(pendrixLink& link, const tasks::Context& ctx);

// Starts it in `tasks` (nothing without a link).
void StartPendrixDelivery(tasks::Group& tasks, std::shared_ptr<pendrixLink> link);

}  // namespace vorn::backend
