#include "tasks/signal.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vorn::tasks {
namespace {

using namespace std::chrono_literals;

TEST(Signal, HoldsOneSignalAndEndsWithItsContext) {
  Signal s;
  // Raised before anyone waits: the next wait takes it at once; two raises are one signal.
  s.raise();
  s.raise();
  EXPECT_TRUE(s.wait(Context(), Clock::now() + 1h));
  // Nothing raised: the wait ends at its time, still true (the caller runs as on a tick).
  EXPECT_TRUE(s.wait(Context(), Clock::now() + 10ms));
  // A raise from another thread wakes a long wait.
  std::thread raiser([&] { s.raise(); });
  EXPECT_TRUE(s.wait(Context(), Clock::now() + 1h));
  raiser.join();
  // A stopped context or a context deadline before the time ends the wait with false.
  auto [ctx, stop] = Context().withCancel();
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(s.wait(ctx, Clock::now() + 1h));
  stopper.join();
  EXPECT_FALSE(s.wait(Context().withTimeout(10ms), Clock::now() + 1h));
}

}  // namespace
}  // namespace vorn::tasks
