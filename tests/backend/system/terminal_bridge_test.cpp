/*
 * Runs the terminal bridge between a WebSocket client in the browser's place and a Unix socket in
 * the session's place. Browser messages must reach the session with a two-byte length in front,
 * high byte first, and session output must come back as plain binary messages. A test creates the
 * StandInSession before it opens the WebSocket, since without a listener the handshake is refused,
 * and calls accept() before it reads or writes the session side. The remaining tests cover
 * malformed messages, stalled peers and the refusals that come before the session is contacted.
 */
#include "backend/system/terminal_bridge.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "backend/shell/router.hpp"
#include "http/server.hpp"
#include "http/websocket_client.hpp"
#include "platform/paths.hpp"
#include "support/curl.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using http::MessageType;
using http::WebSocketClient;
using Clock = std::chrono::steady_clock;

// The session side: a listening socket where the terminal socket belongs, one connection
// taken at a time.
class StandInSession {
 public:
  explicit StandInSession(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed, so a path strictly shorter than sun_path keeps its closing null byte.
    EXPECT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    // The kernel completes a connection into this backlog before accept() is called. That lets a
    // test open the WebSocket and accept afterwards on the same thread.
    EXPECT_EQ(listen(fd_, 4), 0);
  }
  ~StandInSession() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }

  // The bridge's connection, when one comes within `limit`.
  bool accept(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Exactly n bytes, or what came before the end of the stream.
  std::string read(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::string got;
    // One deadline covers the whole read: the time left is worked out again for each piece, so a
    // slow trickle cannot stretch the limit.
    const auto until = Clock::now() + limit;
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{conn_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
      char buf[65536];
      // Never asks for more than is still missing, so the bytes of a following frame stay in the
      // socket for the next call.
      const ssize_t r = ::read(conn_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, std::size_t(r));
    }
    return got;
  }
  // True when the bridge closed its end without sending anything more.
  bool endsQuietly(std::chrono::milliseconds limit = 5s) {
    pollfd p{conn_, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return false;
    char c;
    // A read of 0 is the end of the stream. A leftover byte gives 1 and an error gives -1, and
    // both count as not quiet.
    return ::read(conn_, &c, 1) == 0;
  }
  void write(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error return, where SIGPIPE would end the test program.
      const ssize_t n = send(conn_, data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      data.remove_prefix(std::size_t(n));
    }
  }
  // For tests that need to poll or send without blocking, which write() does not offer.
  int fd() const { return conn_; }
  // Ends both directions but keeps the descriptor, which the destructor closes.
  void end() { shutdown(conn_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  int conn_ = -1;
};

// The dashboard's outer guard and the bridge on a loopback port. `presentAs`, when set,
// replaces the peer's address the way a request from elsewhere would carry it.
struct Dashboard {
  testing::TempRoot root;
  platform::System sys = root.system();
  std::unique_ptr<http::Server> server;
  std::string host;

  explicit Dashboard(TerminalBridgeTimings timings = {},
                     std::optional<std::string> presentAs = std::nullopt) {
    http::Handler bridge = GuardedRoute(TerminalAccess, maintenanceTerminal(sys, timings));
    // The replacement sits inside LocalOnly and outside GuardedRoute. The outer guard still sees
    // the real loopback peer, so a refusal for a foreign address comes from the terminal's own
    // guard.
    if (presentAs) {
      bridge = [bridge, addr = *presentAs](http::ResponseWriter& w, http::Request& r) {
        r.setRemoteAddr(addr);
        bridge(w, r);
      };
    }
    server = std::make_unique<http::Server>(LocalOnly(bridge));
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr);
    host = *addr;
  }
  ~Dashboard() { server->shutdown(); }

  std::string socketPath() const { return root.path(platform::paths::TerminalSocket); }
  std::string url() const { return "ws://" + host + "/api/system/terminal"; }
  std::string origin() const { return "http://" + host; }

  // With no origin the header is not sent at all. `answer`, when given, receives the status and
  // body of a refused handshake.
  Result<std::unique_ptr<WebSocketClient>> open(std::optional<std::string> origin,
                                                http::HandshakeAnswer* answer = nullptr) {
    http::WebSocketOptions o;
    if (origin) o.headers.set("Origin", *origin);
    return WebSocketClient::Connect(tasks::Context().withTimeout(5s), url(), o, answer);
  }
  Result<std::unique_ptr<WebSocketClient>> open() { return open(origin()); }
};

// The connection has ended from the bridge's side: reads fail without a message.
bool closedByBridge(WebSocketClient& c) {
  // Messages still on their way are read and dropped until a read fails. Running into the 10 s
  // limit, which applies to each read, means the connection is still open and gives false.
  for (;;) {
    auto m = c.read(tasks::Context().withTimeout(10s));
    if (!m) return !m.error().is(tasks::DeadlineExceeded);
  }
}

TEST(TerminalBridge, FramesBrowserMessagesWithTheirLength) {
  Dashboard d;
  StandInSession session(d.socketPath());
  auto c = d.open();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(session.accept());

  // The literal is split because \x00A would be read as one hex escape, and the length is given
  // because the string would otherwise end at its null byte.
  ASSERT_TRUE((*c)->write(MessageType::Binary, std::string("\x00"
                                                           "A",
                                                           2)));
  // Two bytes of message give the length 00 02 followed by the message itself, four bytes in all.
  EXPECT_EQ(session.read(4), std::string("\x00\x02\x00"
                                         "A",
                                         4));
  ASSERT_TRUE((*c)->write(MessageType::Binary, std::string("\x01\x00\x50\x00\x18", 5)));
  EXPECT_EQ(session.read(7), std::string("\x00\x05\x01\x00\x50\x00\x18", 7));

  // The largest message passes with the length FF FF; one byte more ends the connection.
  const std::string largest = std::string(1, '\0') + std::string(65534, 'k');
  // 1 + 65534 = 65535 bytes, the most a two-byte length can express, so the session receives 65537
  // with the prefix.
  ASSERT_TRUE((*c)->write(MessageType::Binary, largest));
  EXPECT_EQ(session.read(65537), "\xff\xff" + largest);
  // The bridge may end the connection before the whole message is written.
  (void)(*c)->write(MessageType::Binary, largest + "k");
  EXPECT_TRUE(closedByBridge(**c));
  // The earlier frame was read completely, so a quiet end shows that not even part of the
  // oversized message was forwarded.
  EXPECT_TRUE(session.endsQuietly());
}

TEST(TerminalBridge, MalformedMessagesCloseWithoutForwarding) {
  struct Case {
    const char* name;
    MessageType type;
    std::string data;
  } cases[] = {
      {"one byte", MessageType::Binary, std::string(1, '\0')},
      {"empty", MessageType::Binary, ""},
      {"text", MessageType::Text,
       std::string("\x00"
                   "ab",
                   3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its connection, so the next one needs a fresh dashboard and session.
    Dashboard d;
    StandInSession session(d.socketPath());
    auto ws = d.open();
    ASSERT_TRUE(ws) << ws.error().text();
    ASSERT_TRUE(session.accept());
    ASSERT_TRUE((*ws)->write(c.type, c.data));
    EXPECT_TRUE(session.endsQuietly());
    EXPECT_TRUE(closedByBridge(**ws));
  }
}

TEST(TerminalBridge, OutputComesInBinaryMessagesAndTheEndClosesWith1000) {
  Dashboard d;
  StandInSession session(d.socketPath());
  auto c = d.open();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(session.accept());

  std::string output;
  // The repeating alphabet makes lost or swapped pieces visible. At 8192 bytes a message, 30000
  // bytes need at least four, and the loop below joins them without relying on where they are cut.
  for (int i = 0; i < 30000; ++i) output += char('a' + i % 26);
  session.write(output);
  std::string got;
  while (got.size() < output.size()) {
    auto m = (*c)->read(tasks::Context().withTimeout(5s));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->type, MessageType::Binary);
    EXPECT_LE(m->data.size(), TerminalOutputChunk);
    got += m->data;
  }
  EXPECT_EQ(got, output);

  // The session ended (the user logged out): the browser is told the session is over.
  session.end();
  EXPECT_TRUE(closedByBridge(**c));
  // 1000 is the WebSocket code for a normal close. It is read after closedByBridge, since the
  // close arrives during a read.
  EXPECT_EQ((*c)->closeCode(), 1000);
}

TEST(TerminalBridge, StalledSessionIsGivenUpAfterTheWriteLimit) {
  // Only the write limit is shortened; the other timings keep their defaults.
  Dashboard d({.write = 300ms});
  StandInSession session(d.socketPath());
  auto c = d.open();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(session.accept());
  // The session reads nothing: its socket fills, and the bridge's write runs out of time.
  auto closed = std::async(std::launch::async, [&] { return closedByBridge(**c); });
  const std::string message = std::string(1, '\0') + std::string(65000, 'k');
  // Up to 200 messages of 65001 bytes, about 13 MB, are meant to overfill the socket buffers. The
  // loop stops as soon as the connection has ended, and the 2 s limit keeps a blocked write from
  // hanging the test.
  for (int i = 0; i < 200 && closed.wait_for(0ms) != std::future_status::ready; ++i) {
    if (!(*c)->write(MessageType::Binary, message, tasks::Context().withTimeout(2s))) break;
  }
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
}

TEST(TerminalBridge, StalledBrowserIsGivenUpAfterTheWriteLimit) {
  Dashboard d({.write = 300ms});
  StandInSession session(d.socketPath());
  auto c = d.open();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(session.accept());
  // The browser reads nothing: once the loopback buffers are full, the bridge's message
  // write runs out of time and the bridge closes the session socket.
  const std::string chunk(1 << 16, 'o');
  bool ended = false;
  const auto until = Clock::now() + 20s;
  while (!ended && Clock::now() < until) {
    // poll also returns when the peer has closed, and the send then fails with something other
    // than EAGAIN. EAGAIN only means the buffer is full. MSG_DONTWAIT keeps a send from blocking
    // past the 20 s deadline.
    pollfd p{session.fd(), POLLOUT, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ended =
        send(session.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
  }
  EXPECT_TRUE(ended) << "the bridge kept waiting for the browser";
}

TEST(TerminalBridge, RefusalsComeBeforeTheSessionIsReached) {
  struct Case {
    const char* name;
    std::optional<std::string> presentAs;
    std::optional<std::string> origin;  // "*" for the dashboard's own
    int status;
    const char* body;
  } cases[] = {
      {"no Origin", std::nullopt, std::nullopt, 403, "Open Terminal on the local Vorn OS dashboard.\n"},
      {"foreign Origin", std::nullopt, "http://camera.example", 403,
       "Open Terminal on the local Vorn OS dashboard.\n"},
      {"Origin with a path", std::nullopt, "/", 403, "Open Terminal on the local Vorn OS dashboard.\n"},
      {"LAN peer with the right Origin", "192.0.2.7:41000", "*", 403,
       "Open Terminal on the local Vorn OS dashboard.\n"},
      {"IPv4-mapped LAN peer", "[::ffff:192.0.2.7]:41000", "*", 403,
       "Open Terminal on the local Vorn OS dashboard.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard d({}, c.presentAs);
    StandInSession session(d.socketPath());
    std::optional<std::string> origin = c.origin;
    // The port is known only once the dashboard is listening, so the table uses "*" and "/" and
    // the real origin is filled in here. A closing slash alone is enough to be refused.
    if (origin == "*") origin = d.origin();
    if (origin == "/") origin = d.origin() + "/";
    http::HandshakeAnswer answer;
    auto ws = d.open(origin, &answer);
    EXPECT_FALSE(ws);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // A short wait will do: the refusal has already arrived, so a connection made before it would
    // be waiting in the backlog.
    EXPECT_FALSE(session.accept(100ms)) << "the session was reached";
  }

  // A mapped loopback peer is local.
  Dashboard mapped({}, "[::ffff:127.0.0.1]:41000");
  StandInSession session(mapped.socketPath());
  auto ws = mapped.open();
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_TRUE(session.accept());
}

TEST(TerminalBridge, PlainRequestsAndAMissingSession) {
  Dashboard d;
  // The Origin is right but this is no WebSocket upgrade. Nothing is listening for the session
  // either, so the 400 shows that the upgrade is checked before the session is tried.
  auto plain = testing::curl({"-H", "Origin: " + d.origin(), "http://" + d.host + "/api/system/terminal"});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Open Terminal from System Health.\n");
  EXPECT_EQ(plain.header("Content-Type"), "text/plain; charset=utf-8");

  // A proper handshake gets past the guards and fails on the missing session, still as an HTTP
  // answer and not as an opened and closed WebSocket.
  http::HandshakeAnswer answer;
  EXPECT_FALSE(d.open(d.origin(), &answer));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "The maintenance terminal is unavailable.\n");
}

TEST(TerminalBridge, Limits) {
  // Default timings, without the shortened write limit of the stall tests. The message limit of
  // 65535 has to stay within the two-byte length prefix.
  const TerminalBridgeTimings t;
  EXPECT_EQ(t.connect, 1s);
  EXPECT_EQ(t.handshake, 5s);
  EXPECT_EQ(t.write, 5s);
  EXPECT_EQ(t.closeMessage, 1s);
  EXPECT_EQ(TerminalMessageLimit, 65535u);
  EXPECT_EQ(TerminalOutputChunk, 8192u);
}

}  // namespace
}  // namespace vorn::backend
