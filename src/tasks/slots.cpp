/*
 * Counts free slots under a mutex; a Lease stands for one taken slot and returns it through
 * give(), which wakes one waiter.
 */
#include "tasks/slots.hpp"

namespace vorn::tasks {

std::optional<Slots::Lease> Slots::tryTake() {
  std::lock_guard lock(mu_);
  if (free_ <= 0) return std::nullopt;
  --free_;
  return Lease(this);
}

Result<Slots::Lease> Slots::take(const Context& ctx) {
  std::unique_lock lock(mu_);
  auto tok = ctx.token();
  auto ready = [&] { return free_ > 0; };
  bool got;
  if (auto d = ctx.deadline())
    got = cv_.wait_until(lock, tok, *d, ready);
  else
    got = cv_.wait(lock, tok, ready);
  // The wait returns what ready() says, so a free slot is granted even when the context has ended.
  if (!got) {
    if (auto e = ctx.err()) return *e;
    return Error("context deadline exceeded", &DeadlineExceeded);
  }
  --free_;
  return Lease(this);
}

void Slots::give() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

}  // namespace vorn::tasks
