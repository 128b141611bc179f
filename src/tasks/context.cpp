/*
 * Builds trees of cancellation out of stop tokens. Copies of a Context share one Node, while the
 * deadline lives in the handle: withDeadline therefore keeps the stop state it came from, and
 * withCancel and withStopToken make a new Node that follows the old one.
 */
#include "tasks/context.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace vorn::tasks {

const ErrorKind Canceled{"context canceled"};
const ErrorKind DeadlineExceeded{"context deadline exceeded"};

struct Context::Node {
  std::stop_source source;
  // Callbacks that forward a parent's or another token's stop into `source`.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> links;
  std::shared_ptr<Node> parent;  // keeps the parent's links alive

  void follow(std::stop_token t) {
    // The callback holds a copy of the source, which shares its stop state. If `t` has already
    // stopped, the callback runs during construction and the context starts out stopped.
    auto src = source;
    links.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        std::move(t), std::function<void()>([src]() mutable { src.request_stop(); })));
  }
};

Context::Context() : node_(std::make_shared<Node>()) {}

Context Context::fromToken(std::stop_token token) {
  Context c;
  c.node_->follow(std::move(token));
  return c;
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = *this;
  // The earlier deadline wins: asking for 10 s under a parent with 5 s left keeps the 5 s.
  if (!c.deadline_ || t < *c.deadline_) c.deadline_ = t;
  return c;
}

Context Context::withStopToken(std::stop_token extra) const {
  Context c;
  c.deadline_ = deadline_;
  c.node_->parent = node_;
  c.node_->follow(node_->source.get_token());
  c.node_->follow(std::move(extra));
  return c;
}

std::pair<Context, std::stop_source> Context::withCancel() const {
  Context c;
  c.deadline_ = deadline_;
  c.node_->parent = node_;
  c.node_->follow(node_->source.get_token());
  return {c, c.node_->source};
}

std::stop_token Context::token() const { return node_->source.get_token(); }

// Every way of making a context that can be cancelled links it to a token.
bool Context::cancellable() const { return !node_->links.empty(); }

std::optional<Error> Context::err() const {
  // Cancellation is reported first when the deadline has passed too.
  if (canceled()) return Error("context canceled", &Canceled);
  if (expired()) return Error("context deadline exceeded", &DeadlineExceeded);
  return std::nullopt;
}

Clock::duration Context::remaining(Clock::duration cap) const {
  if (!deadline_) return cap;
  auto left = *deadline_ - Clock::now();
  if (left < Clock::duration::zero()) return Clock::duration::zero();
  return left < cap ? left : cap;
}

bool Context::sleepFor(Clock::duration d) const { return sleepUntil(Clock::now() + d); }

bool Context::sleepUntil(Clock::time_point until) const {
  bool limited = deadline_ && *deadline_ < until;
  auto end = limited ? *deadline_ : until;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto tok = token();
  // Nothing notifies this local condition variable and the predicate stays false, so only a stop
  // or the time `end` finishes the wait.
  cv.wait_until(lock, tok, end, [] { return false; });
  if (tok.stop_requested()) return false;
  // A deadline equal to `until` does not count as limiting, so that wait returns true.
  return !limited;
}

}  // namespace vorn::tasks
