#include "tasks/group.hpp"

namespace vorn::tasks {

void Group::start(std::function<void(const Context&)> task) {
  Context ctx = Context::fromToken(stop_.get_token());
  std::lock_guard lock(mu_);
  threads_.emplace_back([task = std::move(task), ctx = std::move(ctx)] { task(ctx); });
}

void Group::stop() {
  stop_.request_stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

std::size_t Group::size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace vorn::tasks
