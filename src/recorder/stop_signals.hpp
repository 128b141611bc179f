#pragma once
// SIGTERM and SIGINT as the end of a context: the first of them stops it, later ones are
// absorbed, and the previous handling comes back when the registration goes away.
#include <stop_token>
#include <thread>

#include "files/unique_fd.hpp"
#include "tasks/context.hpp"

namespace vorn::recorder {

class StopSignals {
 public:
  // One registration at a time per process.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Ends at the first signal.
  const tasks::Context& context() const { return ctx_; }

 private:
  std::stop_source stop_;
  tasks::Context ctx_;
  files::UniqueFd quit_;
  std::thread watcher_;
};

}  // namespace vorn::recorder
