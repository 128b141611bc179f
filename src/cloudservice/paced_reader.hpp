#pragma once
// An upload body that reads a file in small pieces and hands them out no faster than a
// given average rate since the upload began, so a clip never sits in memory whole and a
// backup never takes the appliance's whole uplink.
#include <cstdint>

#include "http/client.hpp"
#include "tasks/context.hpp"

namespace vorn::cloudservice {

// The largest single read.
inline constexpr std::size_t PacedReadMax = 32768;

class PacedReader final : public http::RequestBodyReader {
 public:
  // `fd` stays the caller's and is read from offset 0 with pread; `rate` is bytes per second (> 0).
  PacedReader(tasks::Context ctx, int fd, std::uint64_t rate);
  Result<std::size_t> read(char* buf, std::size_t size) override;
  std::uint64_t sent() const { return sent_; }

 private:
  tasks::Context ctx_;
  int fd_;
  tasks::Clock::time_point started_;
  std::uint64_t rate_;
  std::uint64_t sent_ = 0;
};

}  // namespace vorn::cloudservice
