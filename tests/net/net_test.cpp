/*
 * Tests the socket helpers against real Unix and loopback sockets: waiting for readiness,
 * dialling, sending streams and datagrams, and probing for a TCP listener. Most cases pair a
 * success with a failure that comes from a time limit, a cancelled context or an absent peer.
 * Where a call must block until something happens, a second thread cancels it or drains the other
 * end.
 */
#include "net/net.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "support/temp_root.hpp"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;

// Both ends are non-blocking, so a full or empty socket returns at once and the waiting is left to
// the helper under test.
struct Pair {
  int fd[2];
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

files::UniqueFd bindUnix(const std::string& path, int type) {
  files::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address supplies the closing NUL, so path has to be shorter than sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

// A loopback TCP socket bound to a port of its own; listening or not.
struct Tcp {
  // The non-listening variant keeps its port bound, so no other program can start listening there
  // and connections to it are refused.
  files::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::string address;
  explicit Tcp(bool listening) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the system chooses a free port; getsockname then writes the real one
    // into a for the address text.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    if (listening) { EXPECT_EQ(::listen(fd.get(), 4), 0); }
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
};

TEST(Wait, ReadinessLimitsAndTheContext) {
  Pair p;
  Watch w{p.fd[1], Readable};
  auto none = WaitAny(std::span<Watch>(&w, 1), tasks::Context::background(), 10ms);
  ASSERT_TRUE(none.ok());
  // A limit given as an argument is a normal result, zero ready descriptors. A deadline in the
  // context is an error instead, as the WaitReady call below shows.
  EXPECT_EQ(*none, 0);  // the limit passed

  ASSERT_EQ(::write(p.fd[0], "x", 1), 1);
  Watch both[2] = {{p.fd[1], Readable}, {p.fd[0], Readable}};
  auto one = WaitAny(both, tasks::Context::background());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, 1);
  EXPECT_TRUE(both[0].revents & Readable);
  // The byte written to fd[0] is readable at fd[1] only, so one of the two watches is ready and
  // the other has its revents cleared.
  EXPECT_EQ(both[1].revents, 0);

  auto expired = WaitReady(p.fd[0], Readable, tasks::Context::background().withTimeout(10ms));
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(expired.error().is(tasks::DeadlineExceeded));

  auto [ctx, stop] = tasks::Context::background().withCancel();
  std::thread canceler([&stop] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // Nothing is ever written to fd[1], so fd[0] cannot become readable, and only the stop can end
  // this wait.
  auto canceled = WaitReady(p.fd[0], Readable, ctx);  // would wait for good without the stop
  canceler.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().is(tasks::Canceled));
}

TEST(DialUnix, ConnectsOrSaysWhy) {
  testing::TempRoot root;
  const std::string path = root.path("/s.sock");
  auto missing = DialUnix(path, tasks::Context::background().withTimeout(1s));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "dial unix " + path + ": No such file or directory");

  auto listener = bindUnix(path, SOCK_STREAM);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  auto fd = DialUnix(path, tasks::Context::background().withTimeout(1s));
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  // Nobody has accepted yet: the connection waits in the listen queue and the system buffers the
  // bytes, so one thread can play both sides.
  ASSERT_TRUE(SendAll(fd->get(), "hello", tasks::Context::background()).ok());
  files::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  char buf[8] = {};
  EXPECT_EQ(::read(peer.get(), buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");

  // 200 characters do not fit into sun_path, which holds 108 bytes on Linux, so the name must be
  // refused rather than cut.
  EXPECT_FALSE(DialUnix(std::string(200, 'x'), tasks::Context::background()).ok());
}

TEST(SendAll, WaitsForRoomUntilTheDeadline) {
  Pair p;
  const std::string big(8 << 20, 'a');  // far more than a socket buffer holds
  auto st = SendAll(p.fd[0], big, tasks::Context::background().withTimeout(50ms));
  ASSERT_FALSE(st.ok());
  // Nobody reads from p, so the buffer fills and the rest of the 8 MiB can never be sent. The
  // expired context is reported as TimedOut, not as the DeadlineExceeded that WaitReady gives.
  EXPECT_TRUE(st.error().is(TimedOut));
  EXPECT_EQ(st.error().text(), "i/o timeout");

  // A reader that drains makes room: everything arrives.
  Pair q;
  // Written by the reader alone and read here after join, so it needs no atomic.
  std::size_t got = 0;
  std::thread reader([&] {
    char buf[65536];
    while (got < big.size()) {
      // Gives up after 10 seconds without data, so a sender that stops early cannot leave join
      // hanging.
      if (!WaitReady(q.fd[1], Readable, tasks::Context::background().withTimeout(10s)).ok()) return;
      ssize_t n = ::read(q.fd[1], buf, sizeof buf);
      if (n > 0) got += std::size_t(n);
    }
  });
  EXPECT_TRUE(SendAll(q.fd[0], big, tasks::Context::background().withTimeout(30s)).ok());
  reader.join();
  EXPECT_EQ(got, big.size());
}

TEST(SendDatagram, ArrivesWhole) {
  testing::TempRoot root;
  const std::string path = root.path("/d.sock");
  // No socket exists at the path yet, so the send reports false.
  EXPECT_FALSE(SendDatagram(path, "main-jpeg", tasks::Context::background(), 10ms));
  auto sink = bindUnix(path, SOCK_DGRAM);
  EXPECT_TRUE(SendDatagram(path, "main-jpeg", tasks::Context::background(), 10ms));
  char buf[16];
  // MSG_DONTWAIT makes the check strict: the datagram must already be queued when SendDatagram
  // returns.
  EXPECT_EQ(::recv(sink.get(), buf, sizeof buf, MSG_DONTWAIT), 9);
  EXPECT_EQ(std::string(buf, 9), "main-jpeg");
  // A full queue that nobody reads: the one retry after the wait fails too.
  while (SendDatagram(path, "grid-jpeg", tasks::Context::background(), 1ms)) {
  }
  EXPECT_FALSE(SendDatagram(path, "grid-jpeg", tasks::Context::background(), 10ms));
}

TEST(AcceptsTcp, ListenersOnly) {
  Tcp listening(true), closed(false);
  EXPECT_TRUE(AcceptsTcp(listening.address, tasks::Context::background()));
  EXPECT_FALSE(AcceptsTcp(closed.address, tasks::Context::background()));
  // The text has no port to connect to, and the answer is a plain false like that for a closed
  // port.
  EXPECT_FALSE(AcceptsTcp("no port", tasks::Context::background()));
  auto [done, stop] = tasks::Context::background().withCancel();
  stop.request_stop();
  // The listener is the one that accepted above, so the false comes from the cancelled context
  // alone.
  EXPECT_FALSE(AcceptsTcp(listening.address, done));
}

}  // namespace
}  // namespace vorn::net
