#pragma once
// When the dashboard first became ready in this boot, as the kiosk reported it.
#include <mutex>
#include <optional>
#include <string>

#include "platform/system.hpp"

namespace vorn::backend {

// The marker file that holds the system uptime at which the dashboard first became ready.
// One in the dashboard's services; its path is empty unless the process owns the dashboard's
// runtime directory in appliance mode.
class DashboardBoot {
 public:
  explicit DashboardBoot(std::string path = {}) : path_(std::move(path)) {}
  std::optional<double> seconds();

  enum class MarkOutcome { Marked, UptimeUnavailable, WriteFailed };
  MarkOutcome mark(const platform::System& sys);

 private:
  std::optional<double> secondsLocked();
  std::mutex mu_;
  const std::string path_;
};

}  // namespace vorn::backend
