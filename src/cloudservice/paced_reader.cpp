/*
 * Reads a piece of the file, then sleeps until the running total is due, so the wait comes before
 * the piece is handed over.
 */
#include "cloudservice/paced_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vorn::cloudservice {

// A rate of 0 becomes 1, because read divides by it.
PacedReader::PacedReader(tasks::Context ctx, int fd, std::uint64_t rate)
    : ctx_(std::move(ctx)), fd_(fd), started_(tasks::Clock::now()), rate_(std::max<std::uint64_t>(rate, 1)) {}

Result<std::size_t> PacedReader::read(char* buf, std::size_t size) {
  if (auto e = ctx_.err()) return *e;
  ssize_t n;
  do n = ::pread(fd_, buf, std::min(size, PacedReadMax), off_t(sent_));
  while (n < 0 && errno == EINTR);
  if (n < 0) return SystemError("read recording", errno);
  if (n == 0) return std::size_t(0);
  sent_ += std::uint64_t(n);
  // The moment by which `sent_` bytes are due at the chosen rate (128-bit: no overflow).
  auto due = started_ + std::chrono::nanoseconds(std::int64_t((unsigned __int128)sent_ * 1'000'000'000u / rate_));
  // At 65536 bytes per second, the first 32768 bytes are held until 0.5 s after construction.
  if (due > tasks::Clock::now() && !ctx_.sleepUntil(due)) return ctx_.err().value_or(Error("context canceled"));
  return std::size_t(n);
}

}  // namespace vorn::cloudservice
