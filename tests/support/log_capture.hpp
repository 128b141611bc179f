#pragma once
// The process logger's lines while a test runs, taken from its sink.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace vorn::testing {

// Every line logged while `f` runs, time prefix included.
template <class F>
std::vector<std::string> linesLoggedBy(F f) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSinkForTesting([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  f();
  log::SetSinkForTesting({});
  return lines;
}

}  // namespace vorn::testing
