/*
 * Turns small text files under /proc into memory, load and CPU figures, keeps the boot marker file
 * and runs the timed idle measurement. linuxMetrics takes its CPU figure from a CpuMeter, which
 * remembers the tick counts of its last call, so callers sharing a meter shorten each other's
 * interval. MeasureIdle therefore makes its own meter and primes it before sampling. Input that
 * can't be read or parsed becomes an empty optional, or zero ticks, and in MeasureIdle such a gap
 * ends the run.
 */
#include "backend/health.hpp"
#include "text/ascii.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/health_json.hpp"
#include "files/read_file.hpp"
#include "platform/paths.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;

std::optional<std::string> readSmall(const std::string& path, size_t cap = 65536) {
  auto text = files::ReadFilePrefix(path, cap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The views point into the text behind `s`, which must outlive the result. Extra whitespace yields
// no empty fields: " 0.42  0.30" gives "0.42" and "0.30".
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be digits: "41" parses, while "41a", "-1" and a number beyond 64 bits fail.
// Use `out` only after true, since "41a" still stores 41 in it.
bool parseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Like scanning "%d" after a prefix: optional spaces, optional sign, digits.
bool scanNumberAfter(std::string_view line, std::string_view prefix, uint64_t& out) {
  if (!line.starts_with(prefix)) return false;
  std::string_view rest = line.substr(prefix.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  // from_chars takes no leading plus sign, so it is dropped here; a minus sign stays and fails the
  // digit count below.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  size_t n = 0;
  while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
  if (n == 0) return false;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, out);
  return ec == std::errc();
}

std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return std::nullopt;
  return v;
}

}  // namespace

CpuTicks readCpuTicks(const platform::System& sys) {
  auto text = readSmall(sys.path(std::string(paths::Proc) + "/stat"), 8192);
  if (!text) return {};
  std::string_view first = *text;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  auto f = fields(first);
  // The label and eight counters are required, and the exact match on "cpu" keeps out per-core
  // lines such as "cpu0".
  if (f.size() <= 8 || f[0] != "cpu") return {};
  CpuTicks t;
  // The sum stops at the eighth counter because Linux already includes the guest times after it in
  // the user and nice columns. Columns 4 and 5 are idle and I/O wait: "cpu 100 0 50 800 50 0 0 0"
  // gives total 1000 and idle 850.
  for (size_t i = 1; i <= 8; ++i) {
    uint64_t v;
    if (!parseUnsigned(f[i], v)) return {};
    t.total += v;
    if (i == 4 || i == 5) t.idle += v;
  }
  return t;
}

std::optional<double> CpuMeter::utilization() {
  std::lock_guard lock(mu_);
  CpuTicks now = readCpuTicks(sys_);
  if (now.total == 0) return std::nullopt;
  if (now == last_) return std::nullopt;
  CpuTicks old = last_;
  last_ = now;
  // last_ has already moved on, so a first call, or one after the counters ran backwards, returns
  // nothing but sets the base for the next. The tests also keep the unsigned subtractions below
  // from wrapping.
  if (old.total == 0 || old.total >= now.total || now.idle < old.idle) return std::nullopt;
  uint64_t dTotal = now.total - old.total;
  uint64_t dIdle = now.idle - old.idle;
  if (dTotal < dIdle) return std::nullopt;
  // From total 1000 and idle 800 to total 1200 and idle 950, 50 of 200 ticks were busy: 25
  // percent.
  return 100.0 * double(dTotal - dIdle) / double(dTotal);
}

std::optional<Metrics> linuxMetrics(const platform::System& sys, CpuMeter& cpu) {
  auto meminfo = readSmall(sys.path(std::string(paths::Proc) + "/meminfo"));
  if (!meminfo) return std::nullopt;
  Metrics m;
  // Zero available memory is a valid reading, so a flag and not the value tells whether the line
  // was found.
  bool haveAvailable = false;
  std::istringstream in(*meminfo);
  std::string line;
  while (std::getline(in, line)) {
    uint64_t v = 0;
    if (line.starts_with("MemTotal:")) {
      if (scanNumberAfter(line, "MemTotal:", v)) m.memoryTotalKiB = v;
    } else if (line.starts_with("MemAvailable:")) {
      haveAvailable = scanNumberAfter(line, "MemAvailable:", v);
      if (haveAvailable) m.memoryAvailableKiB = v;
    }
  }
  // Available above total is refused because MeasureIdle subtracts the two as unsigned numbers.
  if (!haveAvailable || m.memoryTotalKiB == 0 || m.memoryTotalKiB < m.memoryAvailableKiB) return std::nullopt;
  if (auto load = readSmall(sys.path(std::string(paths::Proc) + "/loadavg"), 4096)) {
    auto f = fields(*load);
    if (!f.empty()) m.load1 = parseFloat(f[0]);
  }
  m.cpuPercent = cpu.utilization();
  return m;
}

DashboardBoot& DashboardBoot::process() {
  static DashboardBoot boot;
  return boot;
}

void DashboardBoot::setPath(std::string path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
}

std::optional<double> DashboardBoot::seconds() {
  std::lock_guard lock(mu_);
  return secondsLocked();
}

// The caller holds mu_, which is not recursive; that is why mark() calls this and not seconds().
// The whole trimmed text must be one finite number, zero or more, so "12.5x" counts as no marker.
std::optional<double> DashboardBoot::secondsLocked() {
  if (path_.empty()) return std::nullopt;
  auto text = readSmall(path_, 256);
  if (!text) return std::nullopt;
  std::string_view t = text::Trim(*text);
  std::string s(t);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
  if (v < 0 || !std::isfinite(v)) return std::nullopt;
  return v;
}

DashboardBoot::MarkOutcome DashboardBoot::mark(const platform::System& sys) {
  std::lock_guard lock(mu_);
  // A valid marker is kept, so later calls report Marked without moving the uptime recorded first.
  if (secondsLocked()) return MarkOutcome::Marked;
  auto uptime = readSmall(sys.path(std::string(paths::Proc) + "/uptime"), 256);
  if (!uptime) return MarkOutcome::UptimeUnavailable;
  auto f = fields(*uptime);
  if (f.empty()) return MarkOutcome::UptimeUnavailable;
  // Written beside the marker and renamed over it, so a reader finds the old content or the whole
  // new value.
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return MarkOutcome::WriteFailed;
  std::string_view value = f[0];
  bool ok = ::write(fd, value.data(), value.size()) == ssize_t(value.size());
  // close() stands first so that it runs even after a short write; with the operands swapped, &&
  // would skip it and leak the descriptor.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return MarkOutcome::WriteFailed;
  }
  return MarkOutcome::Marked;
}

uint64_t installedBackendRelease(const platform::System& sys, uint64_t stateSequence) {
  uint64_t fromFile = 0;
  if (auto text = readSmall(sys.path(paths::BackendReleaseFile), 256)) {
    uint64_t v;
    if (parseUnsigned(text::Trim(*text), v)) fromFile = v;
  }
  // A file that is absent or not a number counts as 0. File 41 and sequence 43 give 43.
  return std::max(fromFile, stateSequence);
}

const std::string& BuildPlatform() {
#if defined(__x86_64__)
  static const std::string p = "linux/amd64";
#elif defined(__aarch64__)
  static const std::string p = "linux/arm64";
#elif defined(__arm__)
  static const std::string p = "linux/arm";
#else
  static const std::string p = "linux/unknown";
#endif
  return p;
}

const std::string& BuildID() {
  static const std::string id = VORN_BUILD_ID;
  return id;
}

Status MeasureIdle(const platform::System& sys, std::ostream& out, IdleWaits waits) {
  if (!waits.sleep) waits.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  waits.sleep(waits.settle);
  // A fresh meter has no base, so its first reading is taken and dropped before the loop; without
  // it the first sample would have no CPU figure and fail the run.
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
    // Nothing has been written to `out` yet, so a failed run leaves no partial report. Unchanged
    // tick counts also end here, so an injected sleep has to let /proc/stat advance.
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
  // Adding half the divisor rounds to nearest: a sum of 1206 gives 1212 / 12 = 101, not 100.
  report.averageMemoryUsedKiB = (memSum + 6) / 12;
  report.peakMemoryUsedKiB = memPeak;
  out << idleReportJson(report);
  out.flush();
  return {};
}

}  // namespace vorn::backend
