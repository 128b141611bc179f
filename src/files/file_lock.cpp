#include "files/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "files/error_kinds.hpp"

namespace vorn::files {
namespace {

Result<UniqueFd> openLockFile(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, mode & 07777));
  if (!fd) return Error("open lock file " + path, SystemError("", errno), &LockUnavailable);
  return fd;
}

// 0 when taken, EWOULDBLOCK when busy, another errno on failure.
int tryFlock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

Error lockError(const std::string& path, int err) {
  if (err == EWOULDBLOCK)
    return Error("lock " + path + " is held by another process", &LockBusy).withErrno(err);
  return Error("lock " + path, SystemError("", err), &LockUnavailable);
}

}  // namespace

Result<FileLock> TryLock(const std::string& path, mode_t mode) {
  auto fd = openLockFile(path, mode);
  if (!fd) return fd.error();
  if (int err = tryFlock(fd->get()); err != 0) return lockError(path, err);
  return FileLock(std::move(*fd));
}

Result<FileLock> WaitLock(const std::string& path, const tasks::Context& ctx, mode_t mode) {
  auto fd = openLockFile(path, mode);
  if (!fd) return fd.error();
  // flock has no timed wait; polling with a growing pause keeps the wait cancellable
  // without a thread parked in the kernel.
  std::chrono::milliseconds pause{2};
  for (;;) {
    int err = tryFlock(fd->get());
    if (err == 0) return FileLock(std::move(*fd));
    if (err != EWOULDBLOCK) return lockError(path, err);
    if (auto e = ctx.err()) return Wrap("wait for lock " + path, *e);
    ctx.sleepFor(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
}

}  // namespace vorn::files
