#include "log/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace vorn::log {
namespace {
std::mutex mu;
std::function<void(std::string_view)> sink;
}  // namespace

void Line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = prefix;
  out.append(text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');

  std::lock_guard lock(mu);
  if (sink) {
    sink(out);
    return;
  }
  // One write per line keeps lines whole even beside other processes on the same fd.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= size_t(n);
  }
}

void SetSinkForTesting(std::function<void(std::string_view)> s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

}  // namespace vorn::log
