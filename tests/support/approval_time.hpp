#pragma once
// A hand-stepped clock for the phone-approval sessions: timers fire when the test moves
// time past them, on the test's own thread.
#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "backend/phone_approvals.hpp"

namespace vorn::testing {

class StepTime final : public backend::ApprovalTime {
 public:
  backend::ApprovalClock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void after(backend::ApprovalClock::duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    timers_.emplace_back(now_ + d, std::move(fn));
  }
  // Moves time on by `d` and runs every timer that came due, in order of their times.
  void advance(backend::ApprovalClock::duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      std::stable_sort(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      auto it = timers_.begin();
      for (; it != timers_.end() && it->first <= now_; ++it) due.push_back(std::move(it->second));
      timers_.erase(timers_.begin(), it);
    }
    for (auto& fn : due) fn();
  }
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 private:
  std::mutex mu_;
  backend::ApprovalClock::time_point now_{std::chrono::hours(1000)};
  std::vector<std::pair<backend::ApprovalClock::time_point, std::function<void()>>> timers_;
};

}  // namespace vorn::testing
