#pragma once
// The idle measurement of `measure-idle`: twelve samples of CPU and memory after a settling
// wait, written as one JSON report.
#include <chrono>
#include <functional>
#include <ostream>

#include "errors/error.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

// Waits are injectable so tests run in milliseconds and control what each sample sees.
struct IdleWaits {
  std::chrono::milliseconds settle{30000};
  std::chrono::milliseconds interval{5000};
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleep for real
};
Status MeasureIdle(const platform::System& sys, std::ostream& out, IdleWaits waits = {});

}  // namespace vorn::backend
