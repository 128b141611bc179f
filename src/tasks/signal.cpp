/*
 * Keeps a flag under a mutex: raise() sets it, and the first waiter to see it clears it.
 */
#include "tasks/signal.hpp"

namespace vorn::tasks {

void Signal::raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool Signal::wait(const Context& ctx, Clock::time_point until) {
  const auto deadline = ctx.deadline();
  const bool limited = deadline && *deadline < until;
  std::unique_lock lock(mu_);
  auto token = ctx.token();
  cv_.wait_until(lock, token, limited ? *deadline : until, [this] { return raised_; });
  // A stop wins over a raised signal, which stays for the next wait.
  if (token.stop_requested()) return false;
  if (raised_) {
    raised_ = false;
    return true;
  }
  return !limited;
}

}  // namespace vorn::tasks
