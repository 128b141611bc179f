/*
 * Turns the health and idle records into JSON text, assigning keys in the order in which they are
 * to appear. Values that could not be measured are left out instead of being written as null or
 * zero.
 */
#include "backend/shell/health_json.hpp"

#include "json/encode.hpp"
#include "json/value.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

using Json = json::Value;

// A missing cpuPercent means no reading, whereas 0 means an idle processor; readers must tell them
// apart.
Json metricsJson(const Metrics& m) {
  Json j = Json::object();
  j["memoryTotalKiB"] = m.memoryTotalKiB;
  j["memoryAvailableKiB"] = m.memoryAvailableKiB;
  if (m.cpuPercent) j["cpuPercent"] = *m.cpuPercent;
  if (m.load1) j["load1"] = *m.load1;
  return j;
}

}  // namespace

std::string healthJson(const HealthRecord& h) {
  Json j = Json::object();
  j["mode"] = h.mode;
  j["platform"] = h.platform;
  j["buildId"] = h.buildId;
  if (!h.osVersion.empty()) j["osVersion"] = h.osVersion;
  if (h.backendRelease) j["backendRelease"] = h.backendRelease;
  j["agentSeconds"] = h.agentSeconds;
  j["clockUnixMs"] = h.clockUnixMs;
  j["clockOffsetSeconds"] = h.clockOffsetSeconds;
  // Without metrics the whole object is absent, memory figures included.
  if (h.metrics) j["metrics"] = metricsJson(*h.metrics);
  if (h.dashboardBootSeconds) j["dashboardBootSeconds"] = *h.dashboardBootSeconds;
  return json::EncodeLine(j);
}

std::string idleReportJson(const IdleReport& r) {
  Json j = Json::object();
  j["startedAt"] = timefmt::FormatRFC3339Nano(r.startedAt);
  // Fixed, not taken from the report. It matches the default 5000 ms in IdleWaits, and the two
  // must change together.
  j["intervalSeconds"] = 5;
  Json samples = Json::array();
  for (auto& m : r.samples) samples.push_back(metricsJson(m));
  j["samples"] = samples;
  Json summary = Json::object();
  summary["averageCpuPercent"] = r.averageCpuPercent;
  summary["peakCpuPercent"] = r.peakCpuPercent;
  summary["averageMemoryUsedKiB"] = r.averageMemoryUsedKiB;
  summary["peakMemoryUsedKiB"] = r.peakMemoryUsedKiB;
  j["summary"] = summary;
  return json::EncodeIndented(j) + "\n";
}

}  // namespace vorn::backend
