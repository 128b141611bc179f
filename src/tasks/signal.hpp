#pragma once
// A wake-up with room for one signal: raising never waits, and signals raised while one is
// already waiting are dropped (the task they wake looks at everything anyway).
#include <condition_variable>
#include <mutex>

#include "tasks/context.hpp"

namespace vorn::tasks {

class Signal {
 public:
  void raise();
  // Waits for a signal (taking it) or until `until` passes; false when `ctx` ended first.
  bool wait(const Context& ctx, Clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;
};

}  // namespace vorn::tasks
