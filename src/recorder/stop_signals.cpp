/*
 * Turns SIGTERM and SIGINT into a stop request on a context. The handler only writes to an
 * eventfd, because write is async-signal-safe and request_stop is not; a watcher thread waits on
 * that descriptor and calls request_stop. The destructor writes to a second eventfd, on which the
 * watcher puts the previous handlers back and ends, so the join returns with them restored.
 */
#include "recorder/stop_signals.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "net/net.hpp"

namespace vorn::recorder {
namespace {

// Created once and never closed, so a handler that runs late never writes into a
// descriptor number that has been reused.
std::atomic<int> signalFd{-1};
int firedFd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}
struct sigaction previousTerm {}, previousInt {};

void onSignal(int) {
  // The write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  int fd = signalFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() : ctx_(tasks::Context::fromToken(stop_.get_token())) {
  const int fired = firedFd();
  // A signal count left from an earlier registration would end the new context at once. The loop
  // stops when the nonblocking read fails on a zero counter.
  uint64_t stale;
  while (::read(fired, &stale, sizeof stale) > 0) {
  }
  quit_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  signalFd = fired;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &previousTerm);
  ::sigaction(SIGINT, &sa, &previousInt);
  watcher_ = std::thread([this, fired] {
    while (true) {
      net::Watch fds[2] = {{fired, net::Readable}, {quit_.get(), net::Readable}};
      auto n = net::WaitAny(fds, tasks::Context::background());
      if (!n || (fds[1].revents & net::Readable)) break;
      if (fds[0].revents & net::Readable) {
        uint64_t count;
        ssize_t r = ::read(fds[0].fd, &count, sizeof count);
        (void)r;
        stop_.request_stop();
      }
    }
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGINT, &previousInt, nullptr);
    signalFd = -1;
  });
}

StopSignals::~StopSignals() {
  uint64_t one = 1;
  ssize_t r = ::write(quit_.get(), &one, sizeof one);
  (void)r;
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace vorn::recorder
