/*
 * Tests the server side of WebSocket with frames built by hand, so malformed input can be sent and
 * replies checked byte for byte. frame() encodes, WsClient performs the handshake over a raw
 * socket and decodes replies, and EchoServer runs a routed handler that upgrades, echoes and
 * reports how its read ended. A test checks the answer status first, then trades frames, then asks
 * the server for the outcome. Other tests join two codec ends by a socket pair, judge requests
 * without a connection, or install handlers of their own.
 */
#include "http/websocket.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>

#include "http/router.hpp"
#include "http/socket_transport.hpp"
#include "server_harness.hpp"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// A decoded frame. Opcode -1 marks that none arrived; it cannot come from the wire, where an
// opcode has 4 bits and ranges from 0 to 15.
struct Frame {
  bool fin = true;
  int opcode = -1;
  std::string payload;
};

// Encodes one frame exactly as asked, including ones the protocol forbids. The payload size picks
// the length form: 5 fits the second byte, 300 becomes 126 then 01 2c, and 70000 becomes 127 then
// eight bytes ending in 01 11 70.
std::string frame(int opcode, std::string_view payload, bool fin = true, bool masked = true) {
  std::string out;
  // The top bit marks the last fragment and the low bits hold the opcode: a whole text message
  // starts with 0x81, an unfinished one with 0x01.
  out.push_back(char((fin ? 0x80 : 0) | opcode));
  unsigned char maskBit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(char(maskBit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(char(maskBit | 126));
    out.push_back(char(payload.size() >> 8));
    out.push_back(char(payload.size() & 0xff));
  } else {
    out.push_back(char(maskBit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(char((std::uint64_t(payload.size()) >> (8 * i)) & 0xff));
  }
  // Any four bytes are a valid mask; fixed ones keep the sent bytes the same on each run. The
  // index wraps every four bytes through i & 3.
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? char(payload[i] ^ mask[i & 3]) : payload[i]);
  return out;
}

// The code goes out high byte first: 1000 is 0x03e8, so the payload is 03 e8.
std::string closePayload(int code) { return std::string{char(code >> 8), char(code & 0xff)}; }

// A minimal client that adds no checks of its own. The constructor sends the upgrade and reads the
// answer; a test must see status 101 there before frames make sense.
class WsClient {
 public:
  explicit WsClient(int port, std::string extraHeaders = "") : c_(port) {
    // The key is the sample from the WebSocket standard, so the matching accept value is known and
    // the echo test can compare against it. Extra headers must each end in \r\n, as the blank line
    // follows them directly.
    c_.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extraHeaders + "\r\n");
    answer_ = c_.readAnswer(true);
  }
  const testing::Answer& answer() const { return answer_; }
  void send(const std::string& bytes) { c_.send(bytes); }
  // The next frame from the server, or opcode -1 when none came.
  Frame next(std::chrono::milliseconds limit = 3s) {
    // One deadline covers the whole frame, however many reads it takes.
    auto until = std::chrono::steady_clock::now() + limit;
    // Works on the connection's own buffer by reference, so bytes read beyond this frame stay
    // there for the next call.
    auto& buf = c_.pending();
    // Reports false once time is up or a read brings nothing; the loops below then return the
    // empty Frame and leave a partial frame in the buffer.
    auto more = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto got = c_.readSome(left);
      buf += got;
      return !got.empty();
    };
    while (buf.size() < 2) {
      if (!more()) return {};
    }
    Frame f;
    f.fin = buf[0] & 0x80;
    f.opcode = buf[0] & 0x0f;
    // Drops the mask bit. Server frames are unmasked, so the payload is taken to start right after
    // the length, at offset 2, 4 or 10.
    std::size_t len = buf[1] & 0x7f, head = 2;
    if (len == 126) {
      while (buf.size() < 4) {
        if (!more()) return {};
      }
      // The casts matter: a plain char may be signed, and a byte such as 0xff would spread its
      // sign over the whole length.
      len = (std::size_t(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
      head = 4;
    } else if (len == 127) {
      while (buf.size() < 10) {
        if (!more()) return {};
      }
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
      head = 10;
    }
    while (buf.size() < head + len) {
      if (!more()) return {};
    }
    f.payload = buf.substr(head, len);
    // Removes just this frame. A pong and an echo may arrive in a single read, and the second has
    // to survive.
    buf.erase(0, head + len);
    return f;
  }
  bool closedWithin(std::chrono::milliseconds d) { return c_.closedWithin(d); }
  void close() { c_.close(); }

 private:
  RawClient c_;
  testing::Answer answer_;
};

// Echoes on /ws until a read or write fails. The server is declared last and so destroyed first,
// before the router, promise and flag that its handler uses.
struct EchoServer {
  explicit EchoServer(UpgradeOptions options = {}) {
    router.handle("GET /ws", [this, options](ResponseWriter& w, Request& r) {
      auto ws = Upgrade(w, r, options);
      // A refused request needs no answer from the handler: Upgrade has already sent the status
      // that the refusal test checks.
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->read(r.context());
        if (!m) {
          // A promise takes one value, yet several clients may connect to one server, so only the
          // first failed read is reported.
          if (!reported.exchange(true)) result.set_value({m.error(), (*ws)->closeCode()});
          return;
        }
        if (!(*ws)->write(m->type, m->data, r.context().withTimeout(2s))) return;
      }
    });
    server = std::make_unique<testing::TestServer>(router.handler());
  }
  // Waits up to 20 s for the handler's report and gives code -1 when none comes. Call it once per
  // server, since a promise hands out its future only once.
  std::pair<Error, int> ended() {
    auto f = result.get_future();
    if (f.wait_for(20s) != std::future_status::ready) return {Error("handler did not end"), -1};
    return f.get();
  }
  Router router;
  std::promise<std::pair<Error, int>> result;
  std::atomic<bool> reported{false};
  std::unique_ptr<testing::TestServer> server;
};

TEST(WebSocket, EchoesMessagesAnswersPingsAndClosesWithTheCode) {
  EchoServer echo;
  WsClient c(echo.server->port());
  ASSERT_EQ(c.answer().status, 101);
  EXPECT_EQ(c.answer().headers.get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  c.send(frame(1, "hello"));
  Frame f = c.next();
  EXPECT_EQ(f.opcode, 1);
  EXPECT_EQ(f.payload, "hello");

  // Above 65535 bytes, so both directions need the 64-bit length form.
  std::string big(70000, 'b');
  c.send(frame(2, big));
  f = c.next();
  EXPECT_EQ(f.opcode, 2);
  EXPECT_EQ(f.payload, big);

  // Three frames in one send: a text message split into "hel" and "lo" with a ping between them.
  // Control frames may interrupt a fragmented message, which must still be joined afterwards.
  c.send(frame(1, "hel", false) + frame(9, "ping!") + frame(0, "lo"));
  // The pong comes first: the fragmented message is still open when the ping arrives.
  f = c.next();
  EXPECT_EQ(f.opcode, 10);
  EXPECT_EQ(f.payload, "ping!");
  f = c.next();
  EXPECT_EQ(f.opcode, 1);
  EXPECT_EQ(f.payload, "hello");

  // The server answers a close with the same code, and its handler sees that code as the end of
  // the read.
  c.send(frame(8, closePayload(1000)));
  f = c.next();
  EXPECT_EQ(f.opcode, 8);
  EXPECT_EQ(f.payload, closePayload(1000));
  auto [err, code] = echo.ended();
  EXPECT_TRUE(err.is(WebSocketClosed)) << err.text();
  EXPECT_EQ(code, 1000);
}

TEST(WebSocket, EndsConnectionsWhoseMessagesPassTheLimit) {
  UpgradeOptions o;
  // Inclusive, so the message of exactly 65535 bytes below is still echoed.
  o.readLimit = 65535;
  EchoServer echo(o);
  WsClient c(echo.server->port());
  ASSERT_EQ(c.answer().status, 101);
  c.send(frame(2, std::string(65535, 'a')));
  Frame f = c.next();
  EXPECT_EQ(f.opcode, 2);
  EXPECT_EQ(f.payload.size(), 65535u);
  // The limit counts the whole message, across fragments.
  c.send(frame(2, std::string(40000, 'a'), false) + frame(0, std::string(25536, 'a')));
  // 40000 + 25536 = 65536, one byte over, though neither fragment passes the limit alone. Code
  // 1009 means the message is too big.
  f = c.next();
  EXPECT_EQ(f.opcode, 8);
  EXPECT_EQ(f.payload, closePayload(1009));
  EXPECT_TRUE(echo.ended().first.is(ReadLimitExceeded));
}

// Without a limit, memory follows the bytes that arrive, not the length a frame announces.
TEST(WebSocket, UnlimitedReadDoesNotTrustTheAnnouncedLength) {
  EchoServer echo;
  WsClient c(echo.server->port());
  ASSERT_EQ(c.answer().status, 101);
  std::string head{char(0x82), char(0xff)};  // binary, masked, 64-bit length
  // Announces 2^40 bytes, high byte first: 00 00 01 00 00 00 00 00. Four mask bytes and a short
  // text follow.
  for (int i = 7; i >= 0; --i) head.push_back(char((std::uint64_t(1) << 40) >> (8 * i)));
  head += std::string("\x01\x02\x03\x04", 4) + "only a few bytes";
  c.send(head);
  // Leaves the frame unfinished. The read should then report a closed connection, not a failure to
  // find memory for the announced length.
  c.close();
  auto [err, code] = echo.ended();
  EXPECT_TRUE(err.is(ConnectionClosed)) << err.text();
}

TEST(WebSocket, AnswersProtocolErrorsWithTheirCloseCode) {
  // Each row is sent after a valid handshake. Control payloads may have 125 bytes, so 126 is one
  // too many; the oversized close reaches it with 2 + 124. The reserved-bit rows swap the first
  // byte 0x81 for 0xc1 or 0x91, which add 0x40 or 0x10. Code 1002 answers broken framing and 1007
  // answers text that is not valid UTF-8.
  struct Case {
    std::string name;
    std::string bytes;
    int closeCode;
  } cases[] = {
      {"unmasked frame", frame(1, "hi", true, false), 1002},
      {"oversized ping", frame(9, std::string(126, 'p')), 1002},
      {"oversized close", frame(8, closePayload(1000) + std::string(124, 'r')), 1002},
      {"fragmented ping", frame(9, "p", false), 1002},
      {"fragmented close", frame(8, closePayload(1000), false), 1002},
      {"reserved bit 1", std::string(1, char(0xc1)) + frame(1, "hi").substr(1), 1002},
      {"reserved bit 3", std::string(1, char(0x91)) + frame(1, "hi").substr(1), 1002},
      {"unknown data opcode", frame(3, "hi"), 1002},
      {"unknown control opcode", frame(11, "hi"), 1002},
      {"continuation first", frame(0, "hi"), 1002},
      {"new message inside a fragmented one", frame(1, "a", false) + frame(1, "b"), 1002},
      {"one-byte close", frame(8, "x"), 1002},
      {"close code 1005", frame(8, closePayload(1005)), 1002},
      {"close code 999", frame(8, closePayload(999)), 1002},
      {"invalid UTF-8 text", frame(1, "ok \xff"), 1007},
      {"overlong UTF-8 text", frame(1, "\xc0\xaf"), 1007},
      {"surrogate in text", frame(1, "\xed\xa0\x80"), 1007},
      {"truncated UTF-8 across fragments", frame(1, "\xe2\x82", false) + frame(0, "!"), 1007},
      {"invalid UTF-8 close reason", frame(8, closePayload(1000) + "\xff"), 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An error ends the connection and ended() works once, so each row gets a server of its own.
    EchoServer echo;
    WsClient client(echo.server->port());
    ASSERT_EQ(client.answer().status, 101);
    client.send(c.bytes);
    Frame f = client.next();
    EXPECT_EQ(f.opcode, 8);
    // Compares the code alone, since a reason text may follow it.
    EXPECT_EQ(f.payload.substr(0, 2), closePayload(c.closeCode));
    EXPECT_TRUE(echo.ended().first.is(ProtocolError));
    EXPECT_TRUE(client.closedWithin(10s));
  }
  // Binary messages are not text: any bytes pass, and a character split across fragments is whole.
  EchoServer echo;
  WsClient client(echo.server->port());
  // The bytes e2 82 ac form one character. The check therefore has to carry its state from one
  // fragment to the next instead of judging each alone.
  client.send(frame(2, "\xff\xfe") + frame(1, "\xe2\x82", false) + frame(0, "\xac"));
  EXPECT_EQ(client.next().payload, "\xff\xfe");
  EXPECT_EQ(client.next().payload, "\xe2\x82\xac");
}

// Both ends of one codec over a socket pair: the client's frames are masked (the server end
// takes no other), the server's are not, and a client refuses a masked frame.
TEST(WebSocket, TheClientEndMasksAndRefusesMaskedFrames) {
  int fds[2];
  // Two connected local sockets stand in for a network connection, and no upgrade takes place.
  // Both are non-blocking, as one thread serves both ends.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  WebSocket server(std::make_unique<detail::SocketTransport>(fds[0], "server"), 0);
  WebSocket client(std::make_unique<detail::SocketTransport>(fds[1], "client"), 0, WebSocketSide::Client);
  auto ctx = tasks::Context().withTimeout(5s);
  const std::string big(70000, 'x');
  // The sizes 2, 300 and 70000 cover the three length forms. One thread writes a whole frame
  // before it reads it, so a frame has to fit in the socket buffers; a much larger size would
  // stall until the context's deadline.
  for (const std::string& data : {std::string("hi"), std::string(300, 'm'), big}) {
    ASSERT_TRUE(client.write(MessageType::Text, data, ctx).ok());
    auto got = server.read(ctx);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->data, data);
    ASSERT_TRUE(server.write(MessageType::Binary, got->data, ctx).ok());
    auto back = client.read(ctx);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->data, data);
  }
  // A frame as a client would send it, arriving at the client.
  ASSERT_TRUE(detail::SocketTransport(::dup(fds[0]), "peer").writeAll(frame(1, "hi"), NoDeadline).ok());
  // The frame was written straight to the socket, past the server object, whose own frames are
  // unmasked.
  auto refused = client.read(ctx);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ProtocolError)) << refused.error().text();
}

TEST(WebSocket, RefusesRequestsThatAreNotUpgradesOrComeFromElsewhere) {
  EchoServer echo;
  int port = echo.server->port();
  // A row with an empty request uses WsClient's valid handshake plus the extra header, and so
  // tests the origin. Otherwise the row's raw request is sent as it stands. A foreign origin gives
  // 403, an unsupported version 426, and a missing upgrade or malformed key 400; the case of the
  // scheme and a path after the host make no difference.
  struct Case {
    std::string extra;
    std::string request;
    int status;
  } cases[] = {
      {"Origin: http://evil.example\r\n", "", 403},
      {"Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n", "", 101},
      {"Origin: HTTP://127.0.0.1:" + std::to_string(port) + "/page\r\n", "", 101},
      {"", "GET /ws HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"", "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n\r\n", 426},
      {"", "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: short\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    int status;
    if (c.request.empty()) {
      status = WsClient(port, c.extra).answer().status;
    } else {
      status = testing::exchange(port, c.request).status;
    }
    EXPECT_EQ(status, c.status) << c.extra << c.request;
  }
}

TEST(WebSocket, JudgesOriginsAndUpgradeRequests) {
  // An absent origin passes. Otherwise host and port must both match the Host header: letter case
  // and a user part are ignored, port 8788 differs from 8787, and "null" matches nothing.
  struct Case {
    std::string origin;
    std::string host;
    bool same;
  } cases[] = {
      {"", "127.0.0.1:8787", true},
      {"http://127.0.0.1:8787", "127.0.0.1:8787", true},
      {"http://LOCALHOST:8787", "localhost:8787", true},
      {"http://127.0.0.1:8788", "127.0.0.1:8787", false},
      {"http://user@127.0.0.1:8787", "127.0.0.1:8787", true},
      {"null", "127.0.0.1:8787", false},
  };
  for (const auto& c : cases) {
    Request r("GET", "/ws");
    r.setHost(c.host);
    // An empty origin in the table means no header at all, not an empty one.
    if (!c.origin.empty()) r.headers().set("Origin", c.origin);
    EXPECT_EQ(OriginAbsentOrSameHost(r), c.same) << c.origin;
  }
  Request r("GET", "/ws");
  // Upgrade is one item in a list here, and the protocol name below is in mixed case; both must be
  // accepted, but only for GET.
  r.headers().set("Connection", "keep-alive, Upgrade");
  r.headers().set("Upgrade", "WebSocket");
  EXPECT_TRUE(IsWebSocketUpgrade(r));
  r.setMethod("POST");
  EXPECT_FALSE(IsWebSocketUpgrade(r));
}

TEST(WebSocket, CloseFromAnotherThreadEndsAWaitingRead) {
  std::promise<bool> readEnded;
  Router router;
  router.handle("GET /ws", [&](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r);
    ASSERT_TRUE(ws.ok());
    WebSocket& sock = **ws;
    ASSERT_TRUE(sock.write(MessageType::Binary, "session output").ok());
    // Sends the close frame without ending the connection. The client does not answer it, so the
    // read below keeps waiting until the other thread closes.
    ASSERT_TRUE(sock.writeClose(1000, "", tasks::Context().withTimeout(1s)).ok());
    // The pause lets the read start waiting first. The second close() checks that repeating it
    // does no harm.
    std::thread closer([&] {
      std::this_thread::sleep_for(100ms);
      sock.close();
      sock.close();
    });
    auto m = sock.read();
    // The thread uses the socket by reference, so it is joined before the handler returns and the
    // socket is destroyed.
    closer.join();
    readEnded.set_value(!m.ok());
    EXPECT_FALSE(sock.write(MessageType::Binary, "after close").ok());
  });
  testing::TestServer s(router.handler());
  WsClient c(s.port());
  ASSERT_EQ(c.answer().status, 101);
  Frame f = c.next();
  EXPECT_EQ(f.opcode, 2);
  EXPECT_EQ(f.payload, "session output");
  f = c.next();
  EXPECT_EQ(f.opcode, 8);
  EXPECT_EQ(f.payload, closePayload(1000));
  auto ended = readEnded.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  EXPECT_TRUE(c.closedWithin(10s));
}

TEST(WebSocket, ReadsGiveUpAtTheContextDeadline) {
  std::promise<bool> timedOut;
  Router router;
  router.handle("GET /ws", [&](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r);
    ASSERT_TRUE(ws.ok());
    // The client stays connected and sends nothing, so only the 150 ms deadline can end this read.
    // The kind expected here is TimedOut, while the WebSocketClient tests expect
    // tasks::DeadlineExceeded.
    auto m = (*ws)->read(r.context().withTimeout(150ms));
    timedOut.set_value(!m.ok() && m.error().is(TimedOut));
  });
  testing::TestServer s(router.handler());
  WsClient c(s.port());
  ASSERT_EQ(c.answer().status, 101);
  auto f = timedOut.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace vorn::http
