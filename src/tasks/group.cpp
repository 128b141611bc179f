#include "tasks/group.hpp"

namespace vorn::tasks {

void Group::start(std::function<void(const Context&)> task) {
  Context ctx = Context::fromToken(stop_.get_token());
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> finished;
  std::lock_guard lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.push_back(Task{std::thread([task = std::move(task), ctx = std::move(ctx), done] {
                            task(ctx);
                            done->store(true);
                          }),
                          done});
  // These have returned (or are returning): joining them waits for nothing.
  for (Task& t : finished) t.thread.join();
}

void Group::stop() {
  stop_.request_stop();
  std::vector<Task> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (Task& t : threads) t.thread.join();
}

std::size_t Group::size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace vorn::tasks
