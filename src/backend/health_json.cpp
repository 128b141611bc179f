/*
 * Renders the health record and the idle report as JSON text ending in a newline, the first on one
 * line, the second indented. Both build ordered objects, so keys appear in the order of assignment
 * here, and both render a metrics sample the same way. Optional figures without a value are left
 * out, not written as null.
 */
#include "backend/health_json.hpp"

#include <nlohmann/json.hpp>

#include <ctime>

namespace vorn::backend {
namespace {

using Json = nlohmann::ordered_json;

Json metricsJson(const Metrics& m) {
  Json j = Json::object();
  j["memoryTotalKiB"] = m.memoryTotalKiB;
  j["memoryAvailableKiB"] = m.memoryAvailableKiB;
  if (m.cpuPercent) j["cpuPercent"] = *m.cpuPercent;
  if (m.load1) j["load1"] = *m.load1;
  return j;
}

std::string rfc3339NanoUTC(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder, and a
  // second is borrowed to fix it: for -1 ns, secs 0 and frac -1 become -1 and 999999999.
  std::time_t secs = std::time_t(ns / 1000000000);
  long frac = long(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    char f[16];
    // Padding to nine digits keeps the place value before the end zeros go: 500000000 becomes
    // ".5". The trimming stops at a digit because frac is not zero here.
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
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
  if (h.metrics) j["metrics"] = metricsJson(*h.metrics);
  if (h.dashboardBootSeconds) j["dashboardBootSeconds"] = *h.dashboardBootSeconds;
  return j.dump() + "\n";
}

std::string idleReportJson(const IdleReport& r) {
  Json j = Json::object();
  j["startedAt"] = rfc3339NanoUTC(r.startedAt);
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
  return j.dump(2) + "\n";
}

}  // namespace vorn::backend
