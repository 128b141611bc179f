// The nearby-device cache over a scripted scan and a test clock: one scan at a time,
// joined by every caller that arrives during it, fresh for 4 s, looked up for 120 s.
#include "discovery/nearby.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vorn::discovery {
namespace {

using namespace std::chrono_literals;

// The scan fake and the clock in one place. mu with cv guards release, the gate that scan() waits
// at; clockMu guards now, so a held scan never blocks a read of the clock.
struct Scripted {
  std::mutex mu;
  std::condition_variable cv;
  bool release = true;
  std::atomic<int> scans{0};
  std::atomic<int> running{0};
  std::optional<Error> fail;
  tasks::Clock::time_point now = tasks::Clock::now();
  std::mutex clockMu;

  NearbyCache::ScanFunction scan() {
    return [this](const tasks::Context&) -> Result<std::vector<Camera>> {
      // Counted before the wait, so a test can spin on running until a scan is really held at the
      // gate.
      ++running;
      const int n = ++scans;
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
      --running;
      if (fail) return *fail;
      Camera c;
      c.Address = "10.0.0." + std::to_string(n);
      c.ID = "id-" + std::to_string(n);
      return std::vector<Camera>{c};
    };
  }
  NearbyCache::Clock clock() {
    return [this] {
      std::lock_guard l(clockMu);
      return now;
    };
  }
  void advance(tasks::Clock::duration d) {
    std::lock_guard l(clockMu);
    now += d;
  }
  void hold() {
    std::lock_guard l(mu);
    release = false;
  }
  void letGo() {
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
  }
};

TEST(NearbyCache, CallersDuringAScanShareItAndAFreshResultIsServed) {
  Scripted s;
  // Declared after s so that it is destroyed first: its scan and clock lambdas point into s.
  NearbyCache cache(s.scan(), s.clock());
  EXPECT_FALSE(cache.lastNearbyDevice("id-1")) << "nothing before the first scan";
  s.hold();
  auto first = std::async(std::launch::async, [&] { return cache.scanNearby(tasks::Context()); });
  while (s.running == 0) std::this_thread::yield();
  // May arrive before or after letGo takes effect. Either way one scan must do, since the clock
  // stands still.
  auto second = std::async(std::launch::async, [&] { return cache.scanNearby(tasks::Context()); });
  s.letGo();
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s.scans, 1);
  EXPECT_EQ(a->get(), b->get()) << "the same stored list";

  s.advance(3s);
  auto cached = cache.scanNearby(tasks::Context());
  ASSERT_TRUE(cached);
  EXPECT_EQ(s.scans, 1) << "3 s old is still fresh";
  EXPECT_EQ(cache.lastNearbyDevice("id-1")->Address, "10.0.0.1");
  EXPECT_FALSE(cache.lastNearbyDevice("sample-dvr"));

  // 3 s + 2 s makes the stored list 5 s old, past the 4 s limit.
  s.advance(2s);
  auto again = cache.scanNearby(tasks::Context());
  ASSERT_TRUE(again);
  EXPECT_EQ(s.scans, 2) << "5 s old starts a new scan";
  EXPECT_EQ((**again)[0].ID, "id-2");

  // id-2 was stored at the present clock time, so it is now 121 s old.
  s.advance(120s + 1s);
  EXPECT_FALSE(cache.lastNearbyDevice("id-2")) << "too old to look up";
}

TEST(NearbyCache, AGivenUpCallerGetsItsErrorWhileTheScanFillsTheCache) {
  Scripted s;
  NearbyCache cache(s.scan(), s.clock());
  s.hold();
  // The gate is shut, so only the 50 ms deadline can end this call.
  auto gaveUp = cache.scanNearby(tasks::Context().withTimeout(50ms));
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(gaveUp.error().is(tasks::DeadlineExceeded));
  s.letGo();
  auto next = cache.scanNearby(tasks::Context());
  ASSERT_TRUE(next);
  EXPECT_EQ(s.scans, 1) << "the next caller joins or reads that same scan";
}

TEST(NearbyCache, AnErrorIsCachedLikeAResult) {
  Scripted s;
  s.fail = Error("no active local IPv4 network");
  NearbyCache cache(s.scan(), s.clock());
  auto a = cache.scanNearby(tasks::Context());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "no active local IPv4 network");
  s.advance(1s);
  EXPECT_FALSE(cache.scanNearby(tasks::Context()));
  EXPECT_EQ(s.scans, 1);
  s.fail.reset();
  // 1 s + 4 s puts the cached error 5 s back, so the scan runs again, now without fail.
  s.advance(4s);
  EXPECT_TRUE(cache.scanNearby(tasks::Context()));
  EXPECT_EQ(s.scans, 2);
}

}  // namespace
}  // namespace vorn::discovery
