/*
 * Checks how Context combines stop tokens and deadlines, and what derived contexts take over from
 * their parent. sleepFor returns true after its full time and false when cut short, and err() then
 * tells Canceled from DeadlineExceeded. The tests run on the real clock.
 */
#include "tasks/context.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vorn::tasks {
namespace {
using namespace std::chrono_literals;

TEST(Context, SleepEndsEarlyOnCancel) {
  std::stop_source src;
  Context ctx = Context::fromToken(src.get_token());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.sleepFor(50s));
  // Half of the 50 s sleep leaves a slow machine ample time and still proves that the cancel ended
  // it.
  EXPECT_LT(Clock::now() - start, 25s);
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(ctx.err()->is(Canceled));
}

TEST(Context, DeadlineEndsSleepAndIsNeverExtendedByAChild) {
  Context parent = Context().withTimeout(30ms);
  // The child asks for an hour but keeps the parent's earlier deadline, 30 ms away.
  Context child = parent.withTimeout(1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_FALSE(child.sleepFor(10s));
  EXPECT_TRUE(child.err()->is(DeadlineExceeded));
  EXPECT_TRUE(Context().sleepFor(1ms));
}

TEST(Context, ChildStopsWithParentOrOwnSourceOnly) {
  std::stop_source parentSrc;
  Context parent = Context::fromToken(parentSrc.get_token());
  auto [a, aStop] = parent.withCancel();
  auto [b, bStop] = parent.withCancel();
  // Stopping one child must reach neither its sibling nor the parent.
  aStop.request_stop();
  EXPECT_TRUE(a.canceled());
  EXPECT_FALSE(b.canceled());
  EXPECT_FALSE(parent.canceled());

  std::stop_source extra;
  // `extra` is never stopped, so c can only end through the parent's token.
  Context c = parent.withStopToken(extra.get_token());
  parentSrc.request_stop();
  EXPECT_TRUE(b.canceled());
  EXPECT_TRUE(c.canceled());
}

TEST(Context, RemainingIsCappedAndNeverNegative) {
  EXPECT_EQ(Context().remaining(5s), Clock::duration(5s));
  // Less than 1 s may be left by the time of the call, so this checks an upper bound.
  EXPECT_LE(Context().withTimeout(1s).remaining(5s), Clock::duration(1s));
  EXPECT_EQ(Context().withDeadline(Clock::now() - 1s).remaining(5s), Clock::duration::zero());
}

TEST(Context, OnlyContextsWithATokenCanBeCancelled) {
  EXPECT_FALSE(Context::background().cancellable());
  // A deadline alone does not make a context cancellable, yet adding one to a cancellable context
  // keeps it so.
  EXPECT_FALSE(Context().withTimeout(1s).cancellable());
  EXPECT_TRUE(Context().withCancel().first.cancellable());
  EXPECT_TRUE(Context().withCancel().first.withTimeout(1s).cancellable());
  std::stop_source s;
  EXPECT_TRUE(Context::fromToken(s.get_token()).cancellable());
  EXPECT_TRUE(Context().withStopToken(s.get_token()).cancellable());
}

}  // namespace
}  // namespace vorn::tasks
