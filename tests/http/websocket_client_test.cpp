/*
 * Tests the WebSocket client against loopback servers in the same process. In tests that complete
 * a handshake, wsSession reads the HTTP request itself, accepts it, then echoes messages or obeys
 * text commands, so a test steers the server by what it writes. What the session saw goes into a
 * Seen under its mutex, and tests read it once an echo has arrived or the server has been stopped.
 * The waiting tests pair a silent server with a deadline, a stop request or a close from a second
 * thread.
 */
#include "http/client_test_server.hpp"  // first: it settles how Asio is compiled
#include "http/websocket_client.hpp"

#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "support/closed_port.hpp"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using testing::HttpRequest;
using testing::LoopbackServer;
using testing::TestCertificates;
using testing::tcp;

// What the server saw of its clients.
struct Seen {
  // Guards the fields below, which the session writes while the test thread may be reading them.
  std::mutex mu;
  std::string origin, authorization, target;
  // Stays empty until a close arrives, so a missing close cannot be mistaken for some code.
  std::optional<int> closeCode;
  std::string closeReason;
};

// Echo server. Text commands: "close:<code>" closes with that code, "big:<n>" sends n
// bytes, "silent" stops answering. Paths: /refuse answers 403, /mute never answers.
template <class Stream>
void wsSession(Stream& stream, Seen& seen, LoopbackServer& server) {
  beast::flat_buffer buf;
  HttpRequest req;
  boost::system::error_code ec;
  // The request is read before the WebSocket stream exists, so its path can choose a plain HTTP
  // refusal and its fields can be recorded. The accept below therefore takes the parsed request
  // instead of reading one.
  beast::http::read(stream, buf, req, ec);
  if (ec) return;
  if (req.target() == "/refuse") {
    auto res = testing::makeResponse(403, "not from here");
    beast::http::write(stream, res, ec);
    return;
  }
  // Only refers to the stream, plain or TLS, which has to outlive it.
  websocket::stream<Stream&> ws(stream);
  {
    // Recorded before the accept sends its answer, so a client that has finished its handshake
    // finds these fields set. The lock ends with the block and is not held across network calls.
    std::lock_guard lock(seen.mu);
    seen.origin = std::string(req[beast::http::field::origin]);
    seen.authorization = std::string(req[beast::http::field::authorization]);
    seen.target = std::string(req.target());
  }
  ws.accept(req, ec);
  if (ec) return;
  for (;;) {
    beast::flat_buffer msg;
    ws.read(msg, ec);
    // The client's close is kept even when the teardown after it fails (the test may stop
    // the server while the session still waits for the client to hang up).
    if (ec && (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none)) {
      std::lock_guard lock(seen.mu);
      seen.closeCode = ws.reason().code;
      seen.closeReason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      return;
    }
    if (ec) return;
    std::string text = beast::buffers_to_string(msg.data());
    // A match at position 0 is a prefix test, and the 6 characters of the prefix are skipped:
    // "close:4002" closes with 4002.
    if (ws.got_text() && text.rfind("close:", 0) == 0) {
      ws.close(websocket::close_reason(websocket::close_code(std::stoi(text.substr(6))), "server says bye"), ec);
      return;
    }
    if (ws.got_text() && text.rfind("big:", 0) == 0) {
      ws.binary(true);
      // "big:1001" sends one binary message of 1001 bytes. The loop does not look at the result
      // here; a lost connection shows in its next read.
      ws.write(asio::buffer(std::string(std::stoul(text.substr(4)), 'b')), ec);
      continue;
    }
    if (ws.got_text() && text == "silent") {
      // Returning would end the session. Waiting here keeps it unanswered, which leaves the
      // client's read pending.
      server.waitStop();
      return;
    }
    // The reply keeps the type of the message, so a binary payload does not come back as text.
    ws.text(ws.got_text());
    ws.write(msg.data(), ec);
    if (ec) return;
  }
}

// Runs wsSession for its connections, over TLS when given a context. The server is declared after
// the record, so it is destroyed first, while the record its sessions write to still exists. The
// handler holds this object's address, so the object must not be moved.
struct WsServer {
  Seen seen;
  std::unique_ptr<LoopbackServer> server;

  explicit WsServer(std::shared_ptr<asio::ssl::context> tls = nullptr) {
    // The handler reaches the server through the member, which is set only when make_unique
    // returns. Tests learn the address from url(), after construction, so no session of theirs
    // runs before that.
    server = std::make_unique<LoopbackServer>([this, tls](tcp::socket& s) {
      if (!tls) return wsSession(s, seen, *server);
      asio::ssl::stream<tcp::socket&> stream(s, *tls);
      boost::system::error_code ec;
      // A client that rejects the certificate makes this fail, and the session ends without
      // touching the record.
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) wsSession(stream, seen, *server);
    });
  }
  std::string url(std::string_view path, std::string_view scheme = "ws") const { return server->url(scheme, path); }
};

// Gives the handshake 10 s. A failure is reported here but does not stop the caller, which gets
// null and has to assert the pointer before using it.
std::unique_ptr<WebSocketClient> connect(const std::string& url, WebSocketOptions o = {}) {
  auto c = WebSocketClient::Connect(tasks::Context().withTimeout(10s), url, o);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? std::move(c.value()) : nullptr;
}

TEST(WebSocketClient, EchoesTextAndBinaryAndSendsHandshakeFields) {
  WsServer s;
  WebSocketOptions o;
  o.headers.add("Origin", "http://127.0.0.1:8787");
  o.headers.add("Authorization", "Bearer ticket");
  auto ws = connect(s.url("/api/ws?src=door_main"), o);
  ASSERT_TRUE(ws);
  tasks::Context ctx;
  // The explicit length is needed because the literal begins with a zero byte: 3 escaped bytes
  // plus 8 characters of " payload" make 11.
  const std::string binary("\x00\x01\xff payload", 11);
  ASSERT_TRUE(ws->write(MessageType::Text, "hello").ok());
  ASSERT_TRUE(ws->write(MessageType::Binary, binary).ok());
  // An empty message still counts as one. All three writes precede the first read, so the replies
  // also show that order is kept.
  ASSERT_TRUE(ws->write(MessageType::Text, "").ok());
  auto a = ws->read(ctx);
  auto b = ws->read(ctx);
  auto e = ws->read(ctx);
  ASSERT_TRUE(a.ok() && b.ok() && e.ok());
  EXPECT_EQ(a->type, MessageType::Text);
  EXPECT_EQ(a->data, "hello");
  EXPECT_EQ(b->type, MessageType::Binary);
  EXPECT_EQ(b->data, binary);
  EXPECT_EQ(e->type, MessageType::Text);
  EXPECT_EQ(e->data, "");
  std::lock_guard lock(s.seen.mu);
  EXPECT_EQ(s.seen.origin, "http://127.0.0.1:8787");
  EXPECT_EQ(s.seen.authorization, "Bearer ticket");
}

TEST(WebSocketClient, ReadLimitEndsALargerMessage) {
  WsServer s;
  WebSocketOptions o;
  // The limit is inclusive: a message of 1000 bytes passes and one of 1001 ends the read.
  o.readLimit = 1000;
  auto ws = connect(s.url("/"), o);
  ASSERT_TRUE(ws);
  tasks::Context ctx;
  ASSERT_TRUE(ws->write(MessageType::Text, "big:1000").ok());
  auto fits = ws->read(ctx);
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(fits->data.size(), 1000u);
  ASSERT_TRUE(ws->write(MessageType::Text, "big:1001").ok());
  auto over = ws->read(ctx);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().is(ReadLimitExceeded)) << over.error().text();
}

TEST(WebSocketClient, CloseCarriesItsCodeBothWays) {
  WsServer s;
  {
    auto ws = connect(s.url("/"));
    ASSERT_TRUE(ws);
    tasks::Context ctx = tasks::Context().withTimeout(5s);
    // The client closes first here. 4001 lies in 4000 to 4999, the range the protocol leaves to
    // applications.
    ASSERT_TRUE(ws->closeGracefully(4001, "done", ctx).ok());
    EXPECT_TRUE(ws->closeGracefully(4001, "again", ctx).ok());  // a second close does nothing
    auto w = ws->write(MessageType::Text, "late");
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().is(WebSocketClosed));
    auto r = ws->read(ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(WebSocketClosed));
  }
  s.server->stop();  // joins the session, so what it saw is complete
  {
    std::lock_guard lock(s.seen.mu);
    EXPECT_EQ(s.seen.closeCode, 4001);
    EXPECT_EQ(s.seen.closeReason, "done");
  }

  // The other direction: the server closes, the client's read fails, and the peer's code and
  // reason are then available from the client object.
  WsServer t;
  auto ws = connect(t.url("/"));
  ASSERT_TRUE(ws);
  tasks::Context ctx = tasks::Context().withTimeout(5s);
  ASSERT_TRUE(ws->write(MessageType::Text, "close:4002").ok());
  auto r = ws->read(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(WebSocketClosed)) << r.error().text();
  EXPECT_EQ(ws->closeCode(), 4002);
  EXPECT_EQ(ws->closeReason(), "server says bye");
  // Closing after the peer has closed succeeds, and close() may be repeated.
  EXPECT_TRUE(ws->closeGracefully(1000, "", ctx).ok());
  ws->close();
  ws->close();
}

TEST(WebSocketClient, RefusedUpgradeReportsTheStatus) {
  WsServer s;
  // Connect returns only an error on refusal; the HTTP status comes back through this extra
  // argument.
  HandshakeAnswer answer;
  auto ws = WebSocketClient::Connect(tasks::Context().withTimeout(5s), s.url("/refuse"), {}, &answer);
  ASSERT_FALSE(ws.ok());
  EXPECT_TRUE(ws.error().is(WebSocketRefused)) << ws.error().text();
  EXPECT_EQ(answer.status, 403);
}

TEST(WebSocketClient, SendsPathAndQueryAsWritten) {
  WsServer s;
  // Pairs of what the caller writes and what the server must see. The fragment is dropped, escapes
  // stay encoded (a decoded %2F would become a path separator), an empty path becomes "/", and
  // "?q" gains the missing slash.
  for (const auto& [path, target] : std::vector<std::pair<std::string, std::string>>{
           {"/a%2Fb/c?x=1&y=%20#frag", "/a%2Fb/c?x=1&y=%20"}, {"", "/"}, {"?q", "/?q"}}) {
    auto ws = connect(s.url(path));
    ASSERT_TRUE(ws) << path;
    ASSERT_TRUE(ws->write(MessageType::Text, "hi").ok());
    ASSERT_TRUE(ws->read().ok());  // the echo: the handshake was seen
    std::lock_guard lock(s.seen.mu);
    EXPECT_EQ(s.seen.target, target) << path;
  }
}

TEST(WebSocketClient, BadTargetsAndRefusedConnections) {
  vorn::testing::ClosedPort gone;
  struct Case {
    std::string url;
    const ErrorKind* kind;
  };
  // The first two fail on the URL itself, by scheme and by a raw space. The third is well formed
  // and fails only when connecting.
  std::vector<Case> cases = {
      {"http://127.0.0.1/", &RequestInvalid},
      {"ws://127.0.0.1/a b", &RequestInvalid},
      {"ws://" + gone.address() + "/", &ConnectFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ws = WebSocketClient::Connect(tasks::Context().withTimeout(5s), c.url);
    ASSERT_FALSE(ws.ok());
    EXPECT_TRUE(ws.error().is(*c.kind)) << ws.error().text();
  }
  WebSocketOptions o;
  // A line break in a value would start a header field of its own. The expected kind is
  // RequestInvalid and not ConnectFailed, so the header has to be checked before the connection is
  // tried.
  o.headers.add("Origin", "x\r\nInjected: 1");
  auto injected = WebSocketClient::Connect(tasks::Context().withTimeout(5s), "ws://127.0.0.1:1/", o);
  ASSERT_FALSE(injected.ok());
  EXPECT_TRUE(injected.error().is(RequestInvalid));
}

TEST(WebSocketClient, StopsAndDeadlinesEndAWaitingCall) {
  WsServer s;
  // Each way of ending a read that waits on a silent server, and what the read then says.
  struct Case {
    const char* name;
    // Arms the ending for `ws` and returns the context the read runs in.
    std::function<tasks::Context(WebSocketClient& ws, std::optional<std::jthread>& later)> arm;
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {"the context is stopped",
       [](WebSocketClient&, std::optional<std::jthread>& later) {
         auto [ctx, source] = tasks::Context().withCancel();
         // The thread keeps its own copy of the source, because it outlives the function that arms
         // it.
         later.emplace([source = source]() mutable {
           std::this_thread::sleep_for(100ms);
           source.request_stop();
         });
         return ctx;
       },
       &tasks::Canceled},
      {"the read deadline passes",
       [](WebSocketClient& ws, std::optional<std::jthread>&) {
         ws.setReadDeadline(tasks::Clock::now() + 150ms);
         return tasks::Context();
       },
       &tasks::DeadlineExceeded},
      {"another thread closes",
       [](WebSocketClient& ws, std::optional<std::jthread>& later) {
         // Holds the client by reference, so the thread must be joined before the client goes
         // away.
         later.emplace([&ws] {
           std::this_thread::sleep_for(100ms);
           ws.close();
         });
         return tasks::Context();
       },
       &WebSocketClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = connect(s.url("/"));
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->write(MessageType::Text, "silent").ok());
    // Declared after the client, so an early return from the test still joins the thread before
    // the client is destroyed.
    std::optional<std::jthread> later;
    // The ending is armed while the argument is evaluated, just before the read starts. The delays
    // of 100 and 150 ms give the read time to be waiting when it comes.
    auto r = ws->read(c.arm(*ws, later));
    later.reset();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(*c.kind)) << r.error().text();
    // The connection is gone afterwards.
    EXPECT_FALSE(ws->write(MessageType::Text, "x").ok());
  }
}

TEST(WebSocketClient, HandshakeEndsAtItsDeadline) {
  // The handler needs the server it belongs to, which does not exist until construction ends. It
  // goes through a pointer that is set before the first client connects.
  LoopbackServer* self = nullptr;
  LoopbackServer mute([&self](tcp::socket&) { self->waitStop(); });
  self = &mute;
  // The TCP connection succeeds but the upgrade gets no answer, so the deadline has to cover the
  // handshake as well as the connecting.
  auto byContext = WebSocketClient::Connect(tasks::Context().withTimeout(150ms), mute.url("ws", "/"));
  ASSERT_FALSE(byContext.ok());
  EXPECT_TRUE(byContext.error().is(tasks::DeadlineExceeded)) << byContext.error().text();
  WebSocketOptions o;
  // Same ending, with the limit taken from the options, since this context has no deadline of its
  // own.
  o.handshakeTimeout = 150ms;
  auto byOption = WebSocketClient::Connect(tasks::Context(), mute.url("ws", "/"), o);
  ASSERT_FALSE(byOption.ok());
  EXPECT_TRUE(byOption.error().is(tasks::DeadlineExceeded)) << byOption.error().text();
}

TEST(WebSocketClient, PongsReachTheHandlerAndMoveTheReadDeadline) {
  WsServer s;
  auto ws = connect(s.url("/"));
  ASSERT_TRUE(ws);
  std::promise<std::string> pong;
  std::atomic<bool> once{false};
  WebSocketClient* raw = ws.get();
  ws->onPong([&, raw](std::string_view payload) {
    raw->setReadDeadline(tasks::Clock::now() + 30s);
    // A promise accepts one value and throws on a second, so only the first pong sets it.
    if (!once.exchange(true)) pong.set_value(std::string(payload));
  });
  // A deadline that would end the read unless the pong moves it.
  ws->setReadDeadline(tasks::Clock::now() + 1500ms);
  // The read has to be pending while this thread pings and waits, hence the separate task.
  std::future<Result<Message>> reading = std::async(std::launch::async, [&] { return ws->read(tasks::Context()); });
  ASSERT_TRUE(ws->ping("hb").ok());
  auto got = pong.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "hb");
  // Sleeps past the first deadline of 1500 ms. The read survives only if the pong really moved it,
  // and the echo of the next write then completes it.
  std::this_thread::sleep_for(1600ms);
  ASSERT_TRUE(ws->write(MessageType::Text, "still here").ok());
  auto r = reading.get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->data, "still here");
}

TEST(WebSocketClient, OneReaderAndOneWriterRunTogether) {
  WsServer s;
  auto ws = connect(s.url("/"));
  ASSERT_TRUE(ws);
  const int n = 200;
  // Writes while the test thread reads on the same client. The echoes must come back as 0, 1, 2 up
  // to 199, so a lost or reordered message shows at once.
  std::jthread writer([&] {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ws->write(MessageType::Binary, std::to_string(i)).ok());
  });
  for (int i = 0; i < n; ++i) {
    auto m = ws->read(tasks::Context().withTimeout(10s));
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->data, std::to_string(i));
  }
}

TEST(WebSocketClient, SecureConnectionsCheckTheAuthority) {
  const auto& certs = TestCertificates::get();
  // The client is told which authority to accept through caFile. This certificate matches it, so
  // the handshake and an echo go through.
  WsServer s(testing::serverTls(certs.serverCert, certs.serverKey));
  WebSocketOptions trusted;
  trusted.caFile = certs.caFile;
  auto ws = connect(s.url("/", "wss"), trusted);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->write(MessageType::Text, "over tls").ok());
  auto m = ws->read(tasks::Context().withTimeout(5s));
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->data, "over tls");
  EXPECT_TRUE(ws->closeGracefully(1000, "", tasks::Context().withTimeout(5s)).ok());

  // Same server, but a different authority file: the handshake must fail with TlsFailed before any
  // client exists.
  WebSocketOptions other;
  other.caFile = certs.otherCaFile;
  auto refused = WebSocketClient::Connect(tasks::Context().withTimeout(5s), s.url("/", "wss"), other);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(TlsFailed)) << refused.error().text();

  // The client options are those that worked above, so the refusal comes from this server's
  // certificate.
  WsServer wrong(testing::serverTls(certs.wrongNameCert, certs.wrongNameKey));
  auto misnamed = WebSocketClient::Connect(tasks::Context().withTimeout(5s), wrong.url("/", "wss"), trusted);
  ASSERT_FALSE(misnamed.ok());
  EXPECT_TRUE(misnamed.error().is(TlsFailed)) << misnamed.error().text();
}

}  // namespace
}  // namespace vorn::http
