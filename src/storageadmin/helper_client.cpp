/*
 * Sends one request to the helper over a Unix socket and reads one JSON answer. ExchangeWithHelper
 * dials, sends and receives in that order on a single non-blocking connection, which closes when
 * its descriptor goes out of scope. Waits are bounded by deadlines, and failures come back as
 * errors naming the step.
 */
#include "storageadmin/helper_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "json/read.hpp"
#include "tasks/context.hpp"

namespace vorn::storageadmin {

// Attached to connection failures alone, so a caller can tell a helper it could not reach from an
// exchange that broke off later.
const ErrorKind HelperUnreachable{"helper unreachable"};

namespace {

using Clock = HelperClock;
using namespace std::chrono_literals;

Error timedOut(const char* step) { return Error(std::string(step) + ": i/o timeout"); }

// Waits for `events` until the deadline; ETIMEDOUT when it passed.
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    // Readiness includes error and hang-up events; the caller's next socket call finds out which
    // it was.
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

vorn::Result<files::UniqueFd> dialOnce(const std::string& path, Clock::time_point deadline) {
  sockaddr_un addr{};
  // Equality is refused too, because the path needs a closing zero byte, which the zeroed
  // structure supplies.
  if (path.size() >= sizeof addr.sun_path) return Error("dial unix " + path + ": path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking, so that connect and send return at once and waitFor can hold them to the
  // deadline.
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return systemError("socket", errno);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINTR) continue;
    // Here no connection is under way that poll could wait for, so connect is tried again after at
    // most 10 ms.
    if (errno == EAGAIN && Clock::now() < deadline) {  // a full backlog
      std::this_thread::sleep_for(std::min<Clock::duration>(10ms, deadline - Clock::now()));
      continue;
    }
    if (errno == EINPROGRESS) {
      if (int e = waitFor(fd.get(), POLLOUT, deadline); e != 0)
        return e == ETIMEDOUT ? timedOut(("dial unix " + path).c_str()) : systemError("dial unix " + path, e);
      // Writable means that the attempt has ended, not that it succeeded; SO_ERROR holds the
      // outcome.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return fd;
      return systemError("dial unix " + path, err);
    }
    if (errno == EAGAIN) return timedOut(("dial unix " + path).c_str());
    return systemError("dial unix " + path, errno);
  }
}

Status sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A send may take just part of the data, so the loop continues with the rest.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (int e = waitFor(fd, POLLOUT, deadline); e != 0)
        return e == ETIMEDOUT ? timedOut("write request") : systemError("write request", e);
      continue;
    }
    return systemError("write request", errno);
  }
  return {};
}

// Reads under the deadline that sending already used, and sorts failures into timeouts, bad
// answers and read errors. A successful return means an answer was decoded; whether the action
// worked is in its ok flag.
vorn::Result<Result> receive(int fd, Clock::time_point deadline, std::size_t maxAnswerBytes) {
  auto doc = json::readFirst(fd, maxAnswerBytes, tasks::Context::background().withDeadline(deadline));
  if (!doc) {
    const Error& e = doc.error();
    if (e.is(tasks::DeadlineExceeded)) return timedOut("read answer");
    if (e.is(json::ErrTooLarge)) return Error("decode answer: too long");
    if (e.is(json::ErrEmpty) || e.is(json::ErrSyntax)) return wrap("decode answer", e);
    return wrap("read answer", e);
  }
  if (!doc->is_object()) return Error("decode answer: not a JSON object");
  Result r;
  if (auto st = fromJson(*doc, r); !st) return wrap("decode answer", st.error());
  return r;
}

}  // namespace

vorn::Result<files::UniqueFd> DialHelper(const std::string& path, Clock::time_point deadline) {
  auto fd = dialOnce(path, deadline);
  if (!fd) return Error("connect to the helper", fd.error(), &HelperUnreachable);
  return fd;
}

// Connecting has its own limit. The second clock starts after it and covers both directions: with
// 10 s for the exchange, 3 s spent sending leave 7 s for the answer.
vorn::Result<Result> ExchangeWithHelper(const std::string& socketPath, const Request& request,
                                        const HelperExchange& limits) {
  auto fd = DialHelper(socketPath, Clock::now() + limits.connect);
  if (!fd) return fd.error();
  const auto deadline = Clock::now() + limits.exchange;
  if (auto st = sendAll(fd->get(), request.toJson().line(), deadline); !st) return st.error();
  return receive(fd->get(), deadline, limits.maxAnswerBytes);
}

}  // namespace vorn::storageadmin
