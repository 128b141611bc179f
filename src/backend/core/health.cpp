/*
 * Reads memory, load and processor use from the proc files for the health metrics. Memory is
 * required and the other two are optional, so linuxMetrics gives nothing without plausible memory
 * figures but leaves a missing load or processor value empty. Processor use is a difference
 * between two readings, which makes CpuMeter the only state kept between calls.
 */
#include "backend/core/health.hpp"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "files/read_file.hpp"
#include "platform/paths.hpp"
#include "text/lines.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;

std::optional<std::string> readSmall(const std::string& path, size_t cap = 65536) {
  auto text = files::ReadFilePrefix(path, cap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whole text must be a number: "12kB" fails here, while scanNumberAfter accepts what follows
// the digits.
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
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  size_t n = 0;
  while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
  if (n == 0) return false;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, out);
  return ec == std::errc();
}

// Copies the text because strtod needs a terminating zero; characters after the number are
// ignored.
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
  auto f = text::Fields(first);
  // Any failure gives zero ticks, which utilization takes as no reading.
  if (f.size() <= 8 || f[0] != "cpu") return {};
  CpuTicks t;
  // Columns 4 and 5 are idle and iowait. The guest columns after the eighth are left out, since
  // Linux already counts them in user and nice.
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
  // Stored before the checks, so after a first reading or a counter that went backwards the next
  // call has a usable base. From 1,000 total and 800 idle to 1,200 and 900, the result is 100 of
  // 200 ticks, or 50 %.
  last_ = now;
  if (old.total == 0 || old.total >= now.total || now.idle < old.idle) return std::nullopt;
  uint64_t dTotal = now.total - old.total;
  uint64_t dIdle = now.idle - old.idle;
  if (dTotal < dIdle) return std::nullopt;
  return 100.0 * double(dTotal - dIdle) / double(dTotal);
}

std::optional<uint64_t> MemInfoKiB(std::string_view meminfo, std::string_view label) {
  // The colon makes the label match whole: "Swap" does not find "SwapTotal:".
  const std::string prefix = std::string(label) + ":";
  std::optional<uint64_t> found;
  text::EachLine(meminfo, [&](std::string_view line) {
    uint64_t v = 0;
    if (line.starts_with(prefix) && scanNumberAfter(line, prefix, v)) found = v;
    return !found;
  });
  return found;
}

std::optional<Metrics> linuxMetrics(const platform::System& sys, CpuMeter& cpu) {
  auto meminfo = readSmall(sys.path(std::string(paths::Proc) + "/meminfo"));
  if (!meminfo) return std::nullopt;
  Metrics m;
  auto total = MemInfoKiB(*meminfo, "MemTotal");
  auto available = MemInfoKiB(*meminfo, "MemAvailable");
  if (total) m.memoryTotalKiB = *total;
  if (!available) return std::nullopt;
  m.memoryAvailableKiB = *available;
  // Returning here, before utilization is called, leaves the meter's last reading untouched.
  if (m.memoryTotalKiB == 0 || m.memoryTotalKiB < m.memoryAvailableKiB) return std::nullopt;
  if (auto load = readSmall(sys.path(std::string(paths::Proc) + "/loadavg"), 4096)) {
    auto f = text::Fields(*load);
    if (!f.empty()) m.load1 = parseFloat(f[0]);
  }
  m.cpuPercent = cpu.utilization();
  return m;
}

}  // namespace vorn::backend
