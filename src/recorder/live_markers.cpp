#include "recorder/live_markers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::recorder {
namespace {
std::string join(std::string_view live, std::string_view name) {
  std::string p(live);
  p += '/';
  p += name;
  return p;
}
}  // namespace

Status writeMarker(std::string_view live, std::string_view name) {
  std::string path = join(live, name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return SystemError("open " + path, errno);
  // Truncating an empty file need not touch its time; the heartbeat relies on it.
  int rc = ::futimens(fd, nullptr);
  int e = errno;
  ::close(fd);
  if (rc != 0) return SystemError("touch " + path, e);
  return {};
}

void removeMarker(std::string_view live, std::string_view name) { ::unlink(join(live, name).c_str()); }

}  // namespace vorn::recorder
