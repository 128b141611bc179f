#pragma once
// Advisory locks between processes: an exclusive flock on a lock file, held for as long
// as the FileLock lives. The lock file is created when missing and never removed; only
// the lock matters, never its content. Child programs do not inherit the descriptor.
#include <sys/types.h>

#include <string>

#include "errors/error.hpp"
#include "files/unique_fd.hpp"
#include "tasks/context.hpp"

namespace vorn::files {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  bool held() const { return fd_.valid(); }
  // Closing the file gives the lock back; the destructor does the same.
  void release() { fd_.reset(); }

 private:
  friend Result<FileLock> TryLock(const std::string&, mode_t);
  friend Result<FileLock> WaitLock(const std::string&, const tasks::Context&, mode_t);
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Takes the lock now or fails: LockBusy when another holder has it, LockUnavailable when
// the file cannot be opened or locked.
Result<FileLock> TryLock(const std::string& path, mode_t mode = 0600);

// Waits for the lock until the context ends; then the context's error (Canceled or
// DeadlineExceeded) is returned. LockUnavailable as for TryLock.
Result<FileLock> WaitLock(const std::string& path, const tasks::Context& ctx, mode_t mode = 0600);

}  // namespace vorn::files
