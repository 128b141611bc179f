/*
 * Checks that Slots hands out no more leases than its count and that dropping a lease frees the
 * slot for tryTake() or a waiting take().
 */
#include "tasks/slots.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vorn::tasks {
namespace {
using namespace std::chrono_literals;

TEST(Slots, TryTakeRefusesWhenFullAndLeaseReturnsTheSlot) {
  Slots s(2);
  auto a = s.tryTake();
  auto b = s.tryTake();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(s.tryTake());
  a.reset();
  EXPECT_TRUE(s.tryTake());
}

TEST(Slots, TakeWaitsForAFreedSlotOrTheContext) {
  Slots s(1);
  // Holding the only slot leaves the first take() nothing but its deadline.
  auto held = s.tryTake();
  auto timedOut = s.take(Context().withTimeout(20ms));
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().is(DeadlineExceeded));

  std::jthread releaser([&] {
    std::this_thread::sleep_for(20ms);
    held.reset();
  });
  auto got = s.take(Context().withTimeout(10s));
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace vorn::tasks
