#pragma once
// The dashboard's own health figures: memory, load and CPU from /proc, the boot marker
// written once the kiosk reports ready, and the idle measurement of `measure-idle`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "errors/error.hpp"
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

std::optional<Metrics> linuxMetrics(const platform::System& sys, CpuMeter& cpu);

// The marker file that holds the system uptime at which the dashboard first became ready.
// One per process; its path is empty unless this process owns the dashboard's runtime directory.
class DashboardBoot {
 public:
  static DashboardBoot& process();
  void setPath(std::string path);
  std::optional<double> seconds();

  enum class MarkOutcome { Marked, UptimeUnavailable, WriteFailed };
  MarkOutcome mark(const platform::System& sys);

 private:
  std::optional<double> secondsLocked();
  std::mutex mu_;
  std::string path_;
};

// The larger of /etc/korvel-vorn-backend-release and the install state's sequence.
uint64_t installedBackendRelease(const platform::System& sys, uint64_t stateSequence);

// The build identifier (UTC time stamp, "-", 16 hex digits) and "os/arch".
const std::string& BuildID();
const std::string& BuildPlatform();

// Waits are injectable so tests run in milliseconds and control what each sample sees.
struct IdleWaits {
  std::chrono::milliseconds settle{30000};
  std::chrono::milliseconds interval{5000};
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleep for real
};
Status MeasureIdle(const platform::System& sys, std::ostream& out, IdleWaits waits = {});

}  // namespace vorn::backend
