/*
 * Follows the health figures from kernel text files to the JSON reply, with a temporary root in
 * place of the machine's own files. A test writes a file such as /proc/stat, calls the reader
 * through root.system(), then rewrites the file to stand for time passing. CpuMeter keeps the
 * previous reading between calls, so call order matters there, while DashboardBoot keeps its time
 * in a marker file. healthJson and MeasureIdle are checked on their finished text.
 */
#include "backend/core/health.hpp"
#include "backend/system/build_info.hpp"
#include "backend/shell/dashboard_boot.hpp"
#include "backend/shell/health_json.hpp"
#include "backend/shell/measure_idle.hpp"

#include <nlohmann/json.hpp>

#include <sstream>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::TempRoot;
namespace paths = platform::paths;

const char* kMeminfo = "MemTotal:       16318480 kB\nMemFree:         1000000 kB\nMemAvailable:   12000000 kB\n";

// Fills the user and idle columns and leaves the other eight at zero, so total ticks are user +
// idle. The cpu0 line has different figures and must not be mistaken for the sum line.
void writeStat(const TempRoot& root, uint64_t user, uint64_t idle) {
  root.write("/proc/stat", "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) +
                               " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n");
}

TEST(Health, CpuPercentNeedsTwoReadingsAndMeasuresTheInterval) {
  TempRoot root;
  auto sys = root.system();
  writeStat(root, 100, 900);
  CpuMeter meter(sys);
  EXPECT_FALSE(meter.utilization());  // first call sets the base
  writeStat(root, 100, 900);
  EXPECT_FALSE(meter.utilization());  // unchanged ticks give nothing
  // The total goes from 1000 to 1100 and the busy part from 100 to 130, so 30 of 100 ticks give 30
  // percent.
  writeStat(root, 130, 970);          // +30 busy, +70 idle
  auto u = meter.utilization();
  ASSERT_TRUE(u);
  EXPECT_DOUBLE_EQ(*u, 30.0);
  writeStat(root, 120, 980);  // total did not grow: nothing, but the pair is kept
  EXPECT_FALSE(meter.utilization());
}

TEST(Health, CpuTicksRefuseOtherShapes) {
  TempRoot root;
  auto sys = root.system();
  // Seven figures, a label other than cpu, a word among the numbers, an empty file: a line is
  // taken whole or gives zero ticks, with no partial sums.
  for (const char* stat : {"cpu 1 2 3 4 5 6 7\n", "cpux 1 2 3 4 5 6 7 8\n", "cpu 1 2 3 x 5 6 7 8\n", ""}) {
    root.write("/proc/stat", stat);
    EXPECT_EQ(readCpuTicks(sys), CpuTicks{}) << stat;
  }
  root.write("/proc/stat", "cpu 1 2 3 4 5 6 7 8\n");
  // 1 to 8 add up to 36; idle time is the fourth and fifth columns, idle and iowait, 4 + 5 = 9.
  EXPECT_EQ(readCpuTicks(sys), (CpuTicks{36, 9}));
}

TEST(Health, MetricsNeedMemAvailableAndConsistentTotals) {
  TempRoot root;
  auto sys = root.system();
  CpuMeter meter(sys);
  root.write("/proc/loadavg", "0.42 0.30 0.20 1/100 1234\n");
  root.write("/proc/meminfo", kMeminfo);
  auto m = linuxMetrics(sys, meter);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->memoryTotalKiB, 16318480u);
  EXPECT_EQ(m->memoryAvailableKiB, 12000000u);
  ASSERT_TRUE(m->load1);
  EXPECT_DOUBLE_EQ(*m->load1, 0.42);
  EXPECT_FALSE(m->cpuPercent);

  // The whole record is refused when MemAvailable is missing, when it exceeds the total (1000 -
  // 2000 would make used memory negative) and when the total is zero.
  root.write("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\n");
  EXPECT_FALSE(linuxMetrics(sys, meter));
  root.write("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n");
  EXPECT_FALSE(linuxMetrics(sys, meter));
  root.write("/proc/meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n");
  EXPECT_FALSE(linuxMetrics(sys, meter));
}

TEST(Health, BackendReleaseIsTheLargerOfFileAndState) {
  TempRoot root;
  auto sys = root.system();
  EXPECT_EQ(installedBackendRelease(sys, 0), 0u);
  EXPECT_EQ(installedBackendRelease(sys, 12), 12u);
  // Blanks around the number are accepted and 15 beats the state's 12; text that is no number is
  // ignored, so 12 returns.
  root.write(paths::BackendReleaseFile, " 15\n");
  EXPECT_EQ(installedBackendRelease(sys, 12), 15u);
  root.write(paths::BackendReleaseFile, "fifteen\n");
  EXPECT_EQ(installedBackendRelease(sys, 12), 12u);
}

TEST(Health, BootMarkerIsWrittenOnceAndBadMarkersAreIgnored) {
  TempRoot root;
  auto sys = root.system();
  EXPECT_FALSE(DashboardBoot().seconds());  // no path: this process does not own the runtime directory
  std::string marker = root.path(paths::DashboardReadyMarker);
  std::filesystem::create_directories(std::filesystem::path(marker).parent_path());
  DashboardBoot boot(marker);

  EXPECT_EQ(boot.mark(sys), DashboardBoot::MarkOutcome::UptimeUnavailable);
  root.write("/proc/uptime", "12.50 40.00\n");
  EXPECT_EQ(boot.mark(sys), DashboardBoot::MarkOutcome::Marked);
  EXPECT_EQ(root.read(paths::DashboardReadyMarker), "12.50");
  // A repeated mark succeeds without replacing the first time, so 99.00 is not stored.
  root.write("/proc/uptime", "99.00 40.00\n");
  EXPECT_EQ(boot.mark(sys), DashboardBoot::MarkOutcome::Marked);
  EXPECT_EQ(root.read(paths::DashboardReadyMarker), "12.50");
  EXPECT_DOUBLE_EQ(*boot.seconds(), 12.5);

  for (const char* bad : {"-3", "soon", "inf", "nan", ""}) {
    root.write(paths::DashboardReadyMarker, bad);
    EXPECT_FALSE(boot.seconds()) << bad;
  }
  // The marker left by the loop holds no usable time, so mark replaces it with the current uptime.
  // The first write stands only while it is valid.
  EXPECT_EQ(boot.mark(sys), DashboardBoot::MarkOutcome::Marked);
  EXPECT_EQ(root.read(paths::DashboardReadyMarker), "99.00");
  EXPECT_FALSE(root.exists(std::string(paths::DashboardReadyMarker) + ".tmp"));
}

TEST(Health, JsonKeepsKeyOrderAndLeavesOutUnknownFigures) {
  HealthRecord h{.mode = "preview", .platform = "linux/amd64", .buildId = "20260101T000000Z-0123456789abcdef"};
  h.agentSeconds = 3;
  h.clockUnixMs = 1700000000000;
  h.clockOffsetSeconds = 3600;
  EXPECT_EQ(healthJson(h),
            "{\"mode\":\"preview\",\"platform\":\"linux/amd64\",\"buildId\":\"20260101T000000Z-0123456789abcdef\","
            "\"agentSeconds\":3,\"clockUnixMs\":1700000000000,\"clockOffsetSeconds\":3600}\n");
  h.osVersion = "Vorn OS 3";
  h.backendRelease = 12;
  h.metrics = Metrics{.memoryTotalKiB = 10, .memoryAvailableKiB = 5, .cpuPercent = 12.5};
  h.dashboardBootSeconds = 20.25;
  EXPECT_EQ(healthJson(h),
            "{\"mode\":\"preview\",\"platform\":\"linux/amd64\",\"buildId\":\"20260101T000000Z-0123456789abcdef\","
            "\"osVersion\":\"Vorn OS 3\",\"backendRelease\":12,\"agentSeconds\":3,\"clockUnixMs\":1700000000000,"
            "\"clockOffsetSeconds\":3600,\"metrics\":{\"memoryTotalKiB\":10,\"memoryAvailableKiB\":5,"
            "\"cpuPercent\":12.5},\"dashboardBootSeconds\":20.25}\n");
}

TEST(Health, BuildIdHasItsShape) {
  const std::string& id = BuildID();
  // Eight date digits, T, six time digits, Z, a dash and sixteen hex digits: 8 + 1 + 6 + 1 + 1 +
  // 16 = 33.
  ASSERT_EQ(id.size(), 33u) << id;
  EXPECT_EQ(id[8], 'T');
  EXPECT_EQ(id[15], 'Z');
  EXPECT_EQ(id[16], '-');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 17), std::string::npos) << id;
}

TEST(Health, MeasureIdleReportsTwelveSamples) {
  TempRoot root;
  auto sys = root.system();
  root.write("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 400 kB\n");
  root.write("/proc/loadavg", "0.10 0.1 0.1 1/1 1\n");
  // Every wait moves the CPU counters on: 10 busy and 30 idle ticks.
  uint64_t n = 1;
  IdleWaits waits;
  // Takes the place of the real wait, so the five-second interval costs no time. Successive writes
  // differ by 10 busy of 40 ticks, hence the 25 percent expected below.
  waits.sleep = [&](std::chrono::milliseconds) {
    writeStat(root, n * 10, n * 30);
    ++n;
  };
  std::ostringstream out;
  Status st = MeasureIdle(sys, out, waits);
  ASSERT_TRUE(st.ok()) << st.error().text();
  auto j = nlohmann::ordered_json::parse(out.str());
  EXPECT_EQ(j["intervalSeconds"], 5);
  EXPECT_EQ(j["samples"].size(), 12u);
  EXPECT_EQ(j["summary"]["averageMemoryUsedKiB"], 600);
  EXPECT_EQ(j["summary"]["peakMemoryUsedKiB"], 600);
  EXPECT_NEAR(j["summary"]["averageCpuPercent"].get<double>(), 25.0, 0.001);
  EXPECT_EQ(out.str().substr(0, 4), "{\n  ");
  EXPECT_EQ(out.str().back(), '\n');

  // The counters go on rising because n is captured by reference, so memory alone makes this
  // sample incomplete. On failure nothing reaches the stream.
  root.write("/proc/meminfo", "MemTotal: 1000 kB\n");
  std::ostringstream none;
  Status bad = MeasureIdle(sys, none, waits);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "unable to read a complete CPU and memory sample");
  EXPECT_TRUE(none.str().empty());
}

}  // namespace
}  // namespace vorn::backend
