/*
 * Checks the loop that asks for the appliance services to be enabled: how often it asks, when the
 * install state holds it back, how it pauses and how it stops. A counting stub replaces the real
 * request, and the install state comes from a temporary root.
 */
#include "backend/system/appliance_services_task.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
namespace paths = platform::paths;

struct Counted {
  // Atomic because StopsWhenAsked reads it while the task runs in another thread.
  std::atomic<int> calls = 0;
  int succeedAt = 0;  // 0: never
};

// The request keeps a reference to c, which must outlive the plan. With succeedAt 3, calls 1 and 2
// fail and call 3 succeeds.
ServicesRequestPlan quickPlan(Counted& c) {
  ServicesRequestPlan plan;
  plan.pause = 1ms;
  plan.request = [&c]() -> Status {
    ++c.calls;
    if (c.succeedAt != 0 && c.calls >= c.succeedAt) return {};
    return Error("Unable to enable one or more appliance services.");
  };
  return plan;
}

TEST(ServicesRequestTask, AsksUntilTheFirstSuccessAtMostTwelveTimes) {
  const struct {
    const char* label;
    const char* installState;  // nullptr: no file
    int succeedAt;
    // A pending or unreadable install state means zero requests, even though the first would
    // succeed.
    int calls;
  } cases[] = {
      {"no install state, first attempt succeeds", nullptr, 1, 1},
      {"third attempt succeeds", nullptr, 3, 3},
      {"never succeeds", nullptr, 0, 12},
      {"installed, not pending", R"({"sequence":3,"pending":false})", 1, 1},
      {"install pending", R"({"sequence":3,"pending":true})", 1, 0},
      {"unreadable install state", "{not json", 1, 0},
  };
  for (const auto& c : cases) {
    testing::TempRoot root;
    if (c.installState) root.write(paths::InstallStateFile, c.installState);
    Counted counted;
    counted.succeedAt = c.succeedAt;
    RunServicesRequest(root.system(), quickPlan(counted));
    EXPECT_EQ(counted.calls, c.calls) << c.label;
  }
}

TEST(ServicesRequestTask, PausesAfterEveryAttemptThatDidNotSucceed) {
  testing::TempRoot root;
  root.write(paths::InstallStateFile, R"({"pending":true})");
  Counted counted;
  ServicesRequestPlan plan = quickPlan(counted);
  plan.pause = 20ms;
  const auto start = std::chrono::steady_clock::now();
  RunServicesRequest(root.system(), plan);
  // Twelve pauses, the last one included.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 12 * 20ms);
  EXPECT_EQ(counted.calls, 0);
}

TEST(ServicesRequestTask, StopsWhenAsked) {
  testing::TempRoot root;
  Counted counted;
  ServicesRequestPlan plan = quickPlan(counted);
  // The stop must interrupt this pause, or join would block for an hour.
  plan.pause = std::chrono::hours(1);
  std::stop_source stop;
  std::thread task([&] { RunServicesRequest(root.system(), plan, stop.get_token()); });
  while (counted.calls == 0) std::this_thread::sleep_for(1ms);
  stop.request_stop();
  task.join();
  EXPECT_EQ(counted.calls, 1);
}

}  // namespace
}  // namespace vorn::backend
