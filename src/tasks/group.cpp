/*
 * Gives each task a thread and a context tied to the group's stop source. start() also joins
 * threads whose tasks have set their flag, and stop() requests the stop and joins the rest.
 */
#include "tasks/group.hpp"

#include <algorithm>

namespace vorn::tasks {

void Group::start(std::function<void(const Context&)> task) {
  Context ctx = Context::fromToken(stop_.get_token());
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> finished;
  std::lock_guard lock(mu_);
  for (Running& r : threads_)
    if (r.returned->load()) finished.push_back(std::move(r.thread));
  // Moving a thread out left its entry unjoinable, which marks it for removal.
  std::erase_if(threads_, [](const Running& r) { return !r.thread.joinable(); });
  // Each has left its task already: joining waits only for the thread's own exit.
  for (std::thread& t : finished) t.join();
  threads_.push_back({std::thread([task = std::move(task), ctx = std::move(ctx), returned] {
                        task(ctx);
                        returned->store(true);
                      }),
                      returned});
}

void Group::stop() {
  stop_.request_stop();
  std::vector<Running> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without mu_, so a task can still call size() while it winds down.
  for (Running& r : threads) r.thread.join();
}

std::size_t Group::size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace vorn::tasks
