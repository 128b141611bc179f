#pragma once
// JSON forms of the health answer and the idle report, in their fixed key order.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/health.hpp"

namespace vorn::backend {

struct HealthRecord {
  std::string mode;
  std::string platform;
  std::string buildId;
  std::string osVersion;          // left out when empty
  uint64_t backendRelease = 0;    // left out when 0
  int64_t agentSeconds = 0;
  int64_t clockUnixMs = 0;
  int clockOffsetSeconds = 0;
  std::optional<Metrics> metrics;
  std::optional<double> dashboardBootSeconds;
};

struct IdleReport {
  std::chrono::system_clock::time_point startedAt;
  std::vector<Metrics> samples;
  double averageCpuPercent = 0;
  double peakCpuPercent = 0;
  uint64_t averageMemoryUsedKiB = 0;
  uint64_t peakMemoryUsedKiB = 0;
};

// One JSON line, ending in a line feed.
std::string healthJson(const HealthRecord& h);
// Indented by two spaces, ending in a line feed.
std::string idleReportJson(const IdleReport& r);

}  // namespace vorn::backend
