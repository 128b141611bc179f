#pragma once
// Test deadlines on the suite's one time scale: ctest gives every test VORN_TEST_TIME_SCALE
// (a whole number, 1 unless the build says otherwise), and waits for an event multiply their
// limit by it, so a slow or busy machine gets longer, never shorter.
#include <chrono>

namespace vorn::testing {

int timeScale();

template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * timeScale();
}

}  // namespace vorn::testing
