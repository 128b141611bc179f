#pragma once
// When the dashboard first became ready in this boot, as the kiosk reported it.
#include <mutex>
#include <optional>
#include <string>

#include "platform/system.hpp"

namespace vorn::backend {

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

}  // namespace vorn::backend
