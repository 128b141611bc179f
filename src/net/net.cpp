/*
 * Opens Unix and TCP sockets and moves bytes through them, with waits that follow a
 * tasks::Context. When the kernel answers that a call would block, the functions here wait for
 * readiness in WaitAny, a loop around poll, and go on from there. The dial functions, SendAll and
 * Receive pass a context's error through ended(), so a passed deadline reaches the caller as
 * TimedOut, while WaitAny, WaitReady and Reader's function hand it on unchanged. New sockets are
 * held in a UniqueFd until they are returned; a descriptor passed in as an int stays the caller's
 * to close.
 */
#include "net/net.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ip/host_port.hpp"

namespace vorn::net {

const ErrorKind TimedOut{"i/o timeout"};

// WaitAny copies these bits to and from pollfd untranslated, so a platform that numbers them
// differently must fail to build.
static_assert(Readable == POLLIN && Writable == POLLOUT && Failed == POLLERR && HungUp == POLLHUP &&
              Invalid == POLLNVAL);

namespace {

using namespace std::chrono_literals;
using Clock = tasks::Clock;

// Short slices, so a stop of the context is noticed promptly.
constexpr auto Slice = 20ms;

Error timedOut() { return Error("i/o timeout", &TimedOut); }

// A context that ran out, as a socket operation reports it: a passed deadline is an i/o timeout.
Error ended(const Error& e) {
  // Just the deadline is translated; a cancellation or a poll error passes through, so callers can
  // tell a stop from a timeout.
  if (e.is(tasks::DeadlineExceeded)) return timedOut();
  return e;
}

// The outcome of a connect that was in progress: 0 or its errno.
int connectError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so ask once per connect. If the query itself fails, its own
  // errno is returned, so the failure is not taken for success.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

}  // namespace

// An expired slice goes round the loop again instead of returning. With a limit of 50 ms and a
// cancellable context, poll runs for about 20, 20 and 10 ms, and the next round returns 0.
Result<int> WaitAny(std::span<Watch> watches, const tasks::Context& ctx, std::optional<Clock::duration> limit) {
  std::vector<pollfd> fds;
  fds.reserve(watches.size());
  for (const Watch& w : watches) fds.push_back(pollfd{w.fd, w.events, 0});
  const bool sliced = ctx.cancellable();
  std::optional<Clock::time_point> until;
  // A fixed end point, so slices and interrupted polls do not stretch the limit.
  if (limit) until = Clock::now() + *limit;
  for (;;) {
    if (auto e = ctx.err()) return *e;
    int timeout = -1;
    if (until || ctx.deadline() || sliced) {
      auto left = ctx.remaining(until ? *until - Clock::now() : Clock::duration::max());
      // A zero in left may come from the context's deadline instead of the limit, so the clock is
      // compared with until before 0 is returned; otherwise the next round reports the context's
      // error.
      if (until && left <= Clock::duration::zero() && Clock::now() >= *until) return 0;
      if (sliced) left = std::min<Clock::duration>(left, Slice);
      // Rounding up turns 0.3 ms into 1, where rounding down would give 0 and make the loop spin.
      // The clamp keeps out negative values, which poll takes as endless, and holds an unbounded
      // wait to 1 << 30 ms, about 12 days, which fits an int; the loop then simply polls again.
      timeout = int(std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, 1 << 30));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    if (n == 0) continue;
    // Each watch is overwritten, so one that is not ready gets 0. On an error or a passed limit
    // the old revents stay.
    for (std::size_t i = 0; i < fds.size(); ++i) watches[i].revents = fds[i].revents;
    return n;
  }
}

Status WaitReady(int fd, short events, const tasks::Context& ctx) {
  Watch w{fd, events, 0};
  auto n = WaitAny(std::span<Watch>(&w, 1), ctx);
  if (!n) return n.error();
  return {};
}

bool UnixAddress(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  // A path that exactly fills sun_path is refused too, because its ending NUL needs a byte; the
  // zeroed struct supplies that NUL.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

Result<files::UniqueFd> ListenUnixDatagram(const std::string& path, mode_t mode) {
  sockaddr_un addr{};
  if (!UnixAddress(path, addr)) return Error("listen unixgram " + path + ": path too long");
  ::unlink(path.c_str());
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return SystemError("listen unixgram " + path, errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return SystemError("listen unixgram " + path, errno);
  // bind creates the file with the umask applied, so the exact mode has to be set afterwards.
  if (::chmod(path.c_str(), mode) != 0) {
    // Saved first, since unlink may overwrite errno.
    int e = errno;
    ::unlink(path.c_str());
    return SystemError("chmod " + path, e);
  }
  return fd;
}

Result<files::UniqueFd> DialUnix(const std::string& path, const tasks::Context& ctx) {
  const std::string step = "dial unix " + path;
  sockaddr_un addr{};
  if (!UnixAddress(path, addr)) return Error(step + ": path too long");
  // Being non-blocking, connect reports a full backlog at once as EAGAIN instead of sleeping in
  // the kernel, where the context would go unnoticed.
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return SystemError("socket", errno);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {  // a full backlog: a Unix socket can only be tried again
      if (auto e = ctx.err()) return Wrap(step, ended(*e));
      std::this_thread::sleep_for(std::min<Clock::duration>(10ms, ctx.remaining(10ms)));
      continue;
    }
    if (errno == EINPROGRESS) {
      if (auto st = WaitReady(fd.get(), Writable, ctx); !st) return Wrap(step, ended(st.error()));
      if (int e = connectError(fd.get()); e != 0) return SystemError(step, e);
      return fd;
    }
    return SystemError(step, errno);
  }
}

Status SendAll(int fd, std::string_view data, const tasks::Context& ctx) {
  // send comes first for its MSG_NOSIGNAL flag. A pipe or file answers ENOTSOCK, and the rest of
  // this call then uses write.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError("write", errno);
    // The context is asked only when there is no room, so data the kernel takes at once goes out
    // even if the context has ended.
    if (auto st = WaitReady(fd, Writable, ctx); !st) return ended(st.error());
  }
  return {};
}

bool SendDatagram(const std::string& path, std::string_view bytes, const tasks::Context& ctx, Clock::duration limit) {
  if (ctx.done()) return false;
  sockaddr_un addr{};
  if (!UnixAddress(path, addr)) return false;
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // Connecting a datagram socket does not wait; a full receive queue makes the send wait.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  // True when sent; false with errno EAGAIN when there was no room.
  auto send = [&] {
    ssize_t n;
    do n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n >= 0;
  };
  if (send()) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  Watch w{fd.get(), Writable, 0};
  auto n = WaitAny(std::span<Watch>(&w, 1), ctx, limit);
  // Readiness may also mean an error or hang-up, which is not room. Another sender can still fill
  // the queue before the last send, which then gives false.
  if (!n || *n == 0 || (w.revents & Writable) == 0) return false;
  return send();
}

Result<files::UniqueFd> DialTcp(std::string_view host, std::string_view port, const tasks::Context& ctx) {
  const std::string step = "dial tcp " + ip::JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string h(host), p(port);
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &found); rc != 0) return Error(step, Error(::gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(found, ::freeaddrinfo);
  // Holds the latest failure: if two addresses are tried and both fail, the caller sees the second
  // one's error.
  Error last(step, Error("no address"));
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (auto e = ctx.err()) return Wrap(step, ended(*e));
    files::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last = SystemError(step, errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = SystemError(step, errno);
      continue;
    }
    // The context covers the whole dial, not one address, so when it ends here the remaining
    // addresses are not tried.
    if (auto st = WaitReady(fd.get(), Writable, ctx); !st) return Wrap(step, ended(st.error()));
    if (int e = connectError(fd.get()); e != 0) {
      last = SystemError(step, e);
      continue;
    }
    return fd;
  }
  return last;
}

std::function<Result<std::size_t>(char* buf, std::size_t n)> Reader(int fd, tasks::Context ctx) {
  // Decided once, when the function is made. The function captures the bare descriptor, which must
  // stay open for as long as the function is used.
  const bool waits = ctx.deadline().has_value() || ctx.token().stop_possible();
  return [fd, ctx = std::move(ctx), waits](char* p, std::size_t n) -> Result<std::size_t> {
    for (;;) {
      if (waits) {
        if (auto st = WaitReady(fd, Readable, ctx); !st) return st.error();
      }
      ssize_t got = ::read(fd, p, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      // Another reader may have taken the bytes after the wait, so wait again. Without a bounded
      // context, EAGAIN is returned as an error.
      if (errno == EAGAIN && waits) continue;
      return SystemError("read", errno);
    }
  };
}

Result<std::size_t> Receive(int fd, char* buf, std::size_t size, const tasks::Context& ctx) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError("read", errno);
    if (auto st = WaitReady(fd, Readable, ctx); !st) return ended(st.error());
  }
}

Result<files::UniqueFd> DialTcp(std::string_view hostPort, const tasks::Context& ctx) {
  auto hp = ip::SplitHostPort(hostPort);
  if (!hp) return Wrap("dial tcp " + std::string(hostPort), hp.error());
  return DialTcp(hp->host, hp->port, ctx);
}

bool AcceptsTcp(std::string_view hostPort, const tasks::Context& ctx, Clock::duration limit) {
  auto hp = ip::SplitHostPort(hostPort);
  if (!hp) return false;
  // The connection is only a probe: its descriptor goes away with the temporary result.
  return DialTcp(hp->host, hp->port, ctx.withTimeout(limit)).ok();
}

}  // namespace vorn::net
