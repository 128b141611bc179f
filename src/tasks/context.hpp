#pragma once
// A context is a stop token with an optional deadline: everything that waits takes one.
// Children stop when their parent stops; a child's deadline is never later than its parent's.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "errors/error.hpp"

namespace vorn::tasks {

using Clock = std::chrono::steady_clock;

extern const ErrorKind Canceled;          // "context canceled"
extern const ErrorKind DeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // Never stops and has no deadline.
  Context();
  static Context background() { return Context(); }
  // Stops when `token` stops.
  static Context fromToken(std::stop_token token);

  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }
  Context withDeadline(Clock::time_point t) const;
  // A child that also stops when `extra` stops.
  Context withStopToken(std::stop_token extra) const;
  // A child with its own stop source: request_stop() on it ends the child only.
  std::pair<Context, std::stop_source> withCancel() const;

  // Fires on cancellation; the deadline does not fire it, waiters check deadline().
  std::stop_token token() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  bool canceled() const { return token().stop_requested(); }
  // False when nothing can ever cancel this context (background() and the contexts made
  // from it by deadlines alone), so a waiter need not look at the token while it waits.
  bool cancellable() const;
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
  bool done() const { return canceled() || expired(); }
  // Null while the context is live; otherwise Canceled or DeadlineExceeded.
  std::optional<Error> err() const;

  // Time left before the deadline, capped at `cap` (cap when there is no deadline).
  Clock::duration remaining(Clock::duration cap) const;

  // Waits for d; false when the context ended first.
  bool sleepFor(Clock::duration d) const;
  // Waits until the context ends or `until` passes; false when the context ended.
  bool sleepUntil(Clock::time_point until) const;

  struct Node;

 private:
  std::shared_ptr<Node> node_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace vorn::tasks
