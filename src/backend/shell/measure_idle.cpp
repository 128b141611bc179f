/*
 * Measures an idle system: wait for it to settle, take twelve evenly spaced samples, then write
 * averages and peaks. Output comes last, so a failed run writes nothing.
 */
#include "backend/shell/measure_idle.hpp"

#include <algorithm>
#include <thread>

#include "backend/core/health.hpp"
#include "backend/shell/health_json.hpp"

namespace vorn::backend {

Status MeasureIdle(const platform::System& sys, std::ostream& out, IdleWaits waits) {
  if (!waits.sleep) waits.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  waits.sleep(waits.settle);
  // The first reading is thrown away; it gives the meter a starting point, so sample one covers
  // the first interval.
  CpuMeter meter(sys);
  auto startedAt = std::chrono::system_clock::now();
  (void)meter.utilization();
  IdleReport report;
  report.startedAt = startedAt;
  double cpuSum = 0, cpuPeak = 0;
  uint64_t memSum = 0, memPeak = 0;
  for (int i = 0; i < 12; ++i) {
    waits.sleep(waits.interval);
    auto m = linuxMetrics(sys, meter);
    // One incomplete sample ends the run, as the averages divide by a fixed twelve.
    if (!m || !m->cpuPercent) return Error("unable to read a complete CPU and memory sample");
    report.samples.push_back(*m);
    cpuSum += *m->cpuPercent;
    cpuPeak = std::max(cpuPeak, *m->cpuPercent);
    uint64_t used = m->memoryTotalKiB - m->memoryAvailableKiB;
    memSum += used;
    memPeak = std::max(memPeak, used);
  }
  report.averageCpuPercent = cpuSum / 12;
  report.peakCpuPercent = cpuPeak;
  // Adding half the divisor rounds to nearest: a sum of 1206 gives 101, 1205 gives 100.
  report.averageMemoryUsedKiB = (memSum + 6) / 12;
  report.peakMemoryUsedKiB = memPeak;
  out << idleReportJson(report);
  out.flush();
  return {};
}

}  // namespace vorn::backend
