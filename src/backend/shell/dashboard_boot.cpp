/*
 * Keeps one number in a marker file: the uptime at which the dashboard was first ready. mark
 * writes it unless a valid one is there, and seconds reads it back. Both hold the same mutex, so
 * check and write are one step within the process.
 */
#include "backend/shell/dashboard_boot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "files/read_file.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {

std::optional<double> DashboardBoot::seconds() {
  std::lock_guard lock(mu_);
  return secondsLocked();
}

// The caller must hold mu_.
std::optional<double> DashboardBoot::secondsLocked() {
  if (path_.empty()) return std::nullopt;
  auto text = files::ReadFilePrefix(path_, 256);
  if (!text) return std::nullopt;
  std::string_view t = text::Trim(*text);
  std::string s(t);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole text must be a number: "12.5x" counts as no marker.
  if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
  // strtod also accepts "inf" and "nan", which are rejected here.
  if (v < 0 || !std::isfinite(v)) return std::nullopt;
  return v;
}

DashboardBoot::MarkOutcome DashboardBoot::mark(const platform::System& sys) {
  std::lock_guard lock(mu_);
  if (secondsLocked()) return MarkOutcome::Marked;
  auto uptime = files::ReadFilePrefix(sys.path(std::string(platform::paths::Proc) + "/uptime"), 256);
  if (!uptime) return MarkOutcome::UptimeUnavailable;
  // The first field: seconds since boot.
  std::string_view value = text::TrimLeft(*uptime);
  // "350.12 1234.5" becomes "350.12".
  value = value.substr(0, value.find_first_of(text::Space));
  if (value.empty()) return MarkOutcome::UptimeUnavailable;
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return MarkOutcome::WriteFailed;
  bool ok = ::write(fd, value.data(), value.size()) == ssize_t(value.size());
  ok = (::close(fd) == 0) && ok;
  // The rename swaps in a complete file, so a reader never sees half a number.
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return MarkOutcome::WriteFailed;
  }
  return MarkOutcome::Marked;
}

}  // namespace vorn::backend
