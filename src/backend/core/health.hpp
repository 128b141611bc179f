#pragma once
// The dashboard's own health figures: memory, load and CPU from /proc.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/system.hpp"

namespace vorn::backend {

struct Metrics {
  uint64_t memoryTotalKiB = 0;
  uint64_t memoryAvailableKiB = 0;
  std::optional<double> cpuPercent;
  std::optional<double> load1;
};

struct CpuTicks {
  uint64_t total = 0;
  uint64_t idle = 0;
  bool operator==(const CpuTicks&) const = default;
};

// Reads the first line of /proc/stat; any other shape gives {0, 0}.
CpuTicks readCpuTicks(const platform::System& sys);

// Busy percentage since the previous call of this meter, whoever made it.
class CpuMeter {
 public:
  explicit CpuMeter(const platform::System& sys) : sys_(sys) {}
  std::optional<double> utilization();

 private:
  const platform::System& sys_;
  std::mutex mu_;
  CpuTicks last_;
};

// The figure of `label` ("MemTotal") in the text of /proc/meminfo, in kB as the kernel
// writes it: from the first line that starts "label:" and goes on with blanks, an optional
// "+" and digits; nothing when there is no such line.
std::optional<uint64_t> MemInfoKiB(std::string_view meminfo, std::string_view label);

std::optional<Metrics> linuxMetrics(const platform::System& sys, CpuMeter& cpu);
}  // namespace vorn::backend
