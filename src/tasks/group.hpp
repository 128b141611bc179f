#pragma once
// Long-lived tasks on threads of their own, each with a context that stops when the group
// does. stop() (and the destructor) stops them all and joins them, so no task outlives the
// group, nor what its owner declared before it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "tasks/context.hpp"

namespace vorn::tasks {

class Group {
 public:
  Group() = default;
  ~Group() { stop(); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs task(ctx) on a new thread; ctx ends when the group stops. After stop() the task
  // still runs, with a context that has already ended. Threads of tasks that have returned
  // are joined here, so a group that starts many short tasks does not keep them all.
  void start(std::function<void(const Context&)> task);
  // Stops every task's context and waits for each to return.
  void stop();
  // Tasks started and not yet joined.
  std::size_t size() const;

 private:
  std::stop_source stop_;
  mutable std::mutex mu_;
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> returned;
  };
  std::vector<Running> threads_;
};

}  // namespace vorn::tasks
