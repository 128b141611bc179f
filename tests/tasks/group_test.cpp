#include "tasks/group.hpp"

#include <atomic>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace vorn::tasks {
namespace {

TEST(Group, StopEndsEveryTasksContextAndJoinsThem) {
  std::atomic<int> ended{0};
  std::promise<void> bothWaiting;
  std::atomic<int> waiting{0};
  {
    Group g;
    for (int i = 0; i < 2; ++i)
      g.start([&](const Context& ctx) {
        if (++waiting == 2) bothWaiting.set_value();
        EXPECT_FALSE(ctx.sleepFor(std::chrono::hours(1))) << "woken by the stop, not the hour";
        ++ended;
      });
    bothWaiting.get_future().wait();
    EXPECT_EQ(g.size(), 2u);
    g.stop();
    EXPECT_EQ(ended, 2) << "stop returns only after every task did";
    EXPECT_EQ(g.size(), 0u);
    g.stop();  // a second stop finds nothing to join
  }
  EXPECT_EQ(ended, 2);
}

TEST(Group, TheDestructorStopsAndATaskThatEndedByItselfIsJoinedToo) {
  std::atomic<bool> quick{false}, slow{false};
  std::promise<void> slowWaiting;
  {
    Group g;
    g.start([&](const Context&) { quick = true; });
    g.start([&](const Context& ctx) {
      slowWaiting.set_value();
      (void)ctx.sleepFor(std::chrono::hours(1));
      slow = ctx.canceled();
    });
    slowWaiting.get_future().wait();
  }
  EXPECT_TRUE(quick);
  EXPECT_TRUE(slow);
}

TEST(Group, ATaskStartedAfterTheStopSeesAnEndedContext) {
  Group g;
  g.stop();
  std::promise<bool> canceled;
  g.start([&](const Context& ctx) { canceled.set_value(ctx.canceled()); });
  EXPECT_TRUE(canceled.get_future().get());
}

// A group that starts many short tasks keeps only those that have not returned yet.
TEST(Group, TasksThatReturnedAreJoinedWhenTheNextStarts) {
  Group g;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  g.start([released](const Context&) { released.wait(); });
  for (int i = 0; i < 200; ++i) {
    auto ran = std::make_shared<std::promise<void>>();
    g.start([ran](const Context&) { ran->set_value(); });
    ran->get_future().wait();
  }
  // Each quick task was reaped by a later start once it had returned; the last few may not
  // have marked themselves yet, the waiting one is still there.
  EXPECT_LT(g.size(), 50u);
  EXPECT_GE(g.size(), 1u);
  release.set_value();
  g.stop();
  EXPECT_EQ(g.size(), 0u);
}

}  // namespace
}  // namespace vorn::tasks
