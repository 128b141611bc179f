/*
 * Raises the soft limit as far as the hard limit allows: with soft 1024 and hard 4096, asking for
 * 65536 gives 4096.
 */
#include "process/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace vorn::process {

Result<std::uint64_t> RaiseOpenFilesLimit(std::uint64_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return SystemError("getrlimit", errno);
  rlim_t target = static_cast<rlim_t>(wanted);
  if (lim.rlim_max != RLIM_INFINITY && target > lim.rlim_max) target = lim.rlim_max;
  // An unlimited or already sufficient soft limit skips setrlimit, so nothing is lowered.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
    lim.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return SystemError("setrlimit", errno);
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace vorn::process
