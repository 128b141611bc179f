#include "backend/portal/portal_delivery.hpp"

#include <algorithm>

#include "backend/portal/portal_link.hpp"
#include "backend/portal/portal_queue.hpp"
#include "backend/portal/portal_store.hpp"

namespace vorn::backend {

std::chrono::seconds PendrixDeliveryWait(std::int64_t nowUnix, std::optional<std::int64_t> earliestDue,
                                         int syncIntervalMinutes) {
  const std::chrono::seconds longest =
      syncIntervalMinutes > 0 ? std::chrono::seconds(std::chrono::minutes(syncIntervalMinutes)) : PendrixIdleWait;
  if (!earliestDue) return longest;
  if (*earliestDue <= nowUnix) return std::chrono::seconds(0);
  return std::min(longest, std::chrono::seconds(*earliestDue - nowUnix));
}

void RunPendrixDelivery(pendrixLink& link, const tasks::Context& ctx) {
  while (!ctx.done()) {
    const int delivered = flushPendrixQueueOnce(link, ctx);
    // A full batch may have left more rows due now.
    if (delivered == PendrixBatchLimit) continue;
    std::optional<std::int64_t> due;
    if (auto store = link.openPendrixDB()) {
      if (auto earliest = (*store)->earliestDue()) due = *earliest;
    }
    const auto now = std::chrono::floor<std::chrono::seconds>(link.sys().now()).time_since_epoch().count();
    std::chrono::seconds wait = PendrixDeliveryWait(now, due, link.loadPendrixConfig().syncIntervalMinutes);
    // Rows still due after a pass that sent less than a batch were not tried (the link is
    // off or incomplete; a refused row is postponed instead): a save of the settings wakes
    // the loop, so there is nothing to retry before the interval.
    if (wait.count() == 0) wait = PendrixDeliveryWait(now, std::nullopt, link.loadPendrixConfig().syncIntervalMinutes);
    if (!link.waitForDelivery(ctx, tasks::Clock::now() + wait) && ctx.done()) return;
  }
}

void StartPendrixDelivery(tasks::Group& tasks, std::shared_ptr<pendrixLink> link) {
  if (!link) return;
  tasks.start([link = std::move(link)](const tasks::Context& ctx) { RunPendrixDelivery(*link, ctx); });
}

}  // namespace vorn::backend
