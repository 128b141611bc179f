/*
 * Opens WebSocket connections as a client and turns what happens on them into the errors a caller
 * sees. Connect goes from the URL through TCP and optional TLS to the upgrade request, checks the
 * answer, and passes the connection, with any bytes already read past the answer's head, to a
 * WebSocket in the client role. Later calls wrap that WebSocket: readMu and writeMu admit one
 * reader and one writer at a time, and the flags aborted, closing and peerClosed tell an expected
 * end from a failed transfer. A deadline or cancellation that fails a read, write or ping also
 * ends the connection, as a frame may be half done.
 */
#include "http/websocket_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <mutex>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "http/socket_transport.hpp"
#include "ip/host_port.hpp"
#include "net/net.hpp"
#include "text/ascii.hpp"
#include "url/url.hpp"

namespace vorn::http {

// The server answered, but with a status other than 101; this keeps a refusal apart from a broken
// transfer.
const ErrorKind WebSocketRefused{"websocket refused"};

namespace {

constexpr std::size_t MaxAnswerHead = 64 * 1024;
constexpr std::size_t MaxAnswerBody = 64 * 1024;

struct Target {
  bool secure = false;
  std::string host;       // for name lookup: no brackets
  std::string hostField;  // the Host field: as written, port included when given
  std::string port;
  std::string target;     // path and query
};

Result<Target> parseTarget(std::string_view text) {
  auto invalid = [](const char* why) { return Error("could not prepare the WebSocket request", Error(why), &RequestInvalid); };
  // The length of 5 is given so that the NUL counts as part of the set. These characters would
  // otherwise end up in the request line.
  if (text.find_first_of(std::string_view(" \r\n\t\0", 5)) != std::string_view::npos) return invalid("invalid URL");
  auto u = url::Parse(text);
  if (!u) return invalid("invalid URL");
  Target t;
  if (u->scheme == "wss") t.secure = true;
  else if (u->scheme != "ws") return invalid("scheme is not ws or wss");
  t.host = u->hostname();
  if (t.host.empty()) return invalid("no host");
  t.hostField = u->host;
  t.port = u->port();
  if (t.port.empty()) t.port = t.secure ? "443" : "80";
  t.target = u->requestURI();
  return t;
}

// Where a connection to host:port goes under the connect-to entries; the first match wins.
std::pair<std::string, std::string> dialTarget(const Target& t, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    // An entry reads host:port:newhost:newport. The last colon is searched from the end, so
    // newhost may contain colons itself. "a.test:443:b.test:8443" splits at 6, 10 and 17 and gives
    // "b.test" and "8443".
    const auto a = e.find(':');
    const auto b = a == std::string::npos ? a : e.find(':', a + 1);
    const auto c = b == std::string::npos ? b : e.rfind(':');
    // Entries with fewer than three colons are skipped, not reported.
    if (c == std::string::npos || c <= b) continue;
    const std::string_view host(e.data(), a), port(e.data() + a + 1, b - a - 1);
    // An empty host or port matches any value, so "::b.test:8443" redirects every target.
    if ((!host.empty() && host != t.host) || (!port.empty() && port != t.port)) continue;
    return {e.substr(b + 1, c - b - 1), e.substr(c + 1)};
  }
  return {t.host, t.port};
}

// The server's answer to the upgrade: its status and fields; bytes after the head stay in
// `rest` (the first frames may come with it).
struct AnswerHead {
  int status = 0;
  Headers headers;
  std::string rest;
};

Result<AnswerHead> readAnswerHead(Connection& c, Clock::time_point deadline) {
  std::string buf;
  std::size_t end;
  // Searches the whole buffer each round, because the blank line may be split between two chunks.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so the buffer can pass the limit by at most one chunk.
    if (buf.size() > MaxAnswerHead) return Error("answer head too large");
    char chunk[4096];
    auto got = c.readSome(chunk, sizeof chunk, deadline);
    if (!got) return got.error();
    if (*got == 0) return Error("unexpected EOF");
    buf.append(chunk, *got);
  }
  std::string_view head(buf.data(), end);
  const auto lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  // "HTTP/1.1 101 Switching Protocols"
  AnswerHead a;
  // Fixed positions: the space at 8, the code at 9 to 11, then the end of the line or another
  // space at 12. The reason phrase may be missing.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ' || (line.size() > 12 && line[12] != ' '))
    return Error("malformed status line");
  auto r = std::from_chars(line.data() + 9, line.data() + 12, a.status);
  // All three characters must be consumed: "10x" stops at the x and is refused.
  if (r.ec != std::errc() || r.ptr != line.data() + 12) return Error("malformed status line");
  // The head was cut before its final blank line, so a status line without fields has no line end
  // at all.
  std::string_view fields = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!fields.empty()) {
    const auto e = fields.find("\r\n");
    const std::string_view field = fields.substr(0, e);
    fields = e == std::string_view::npos ? std::string_view() : fields.substr(e + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return Error("malformed header field");
    a.headers.add(field.substr(0, colon), text::Trim(field.substr(colon + 1)));
  }
  // Skips the four bytes of the blank line. What follows is already frame data, or the start of a
  // refusal's body.
  a.rest = buf.substr(end + 4);
  return a;
}

// What a refusal says, as far as it fits: its Content-Length, bounded; errors end it quietly.
std::string readRefusalBody(Connection& c, const AnswerHead& head, Clock::time_point deadline) {
  std::size_t want = 0;
  const std::string_view length = head.headers.get("Content-Length");
  // Without a usable length there is no telling when the body ends, so only what has already
  // arrived is returned.
  if (std::from_chars(length.data(), length.data() + length.size(), want).ec != std::errc()) return head.rest;
  want = std::min(want, MaxAnswerBody);
  std::string body = head.rest.substr(0, want);
  while (body.size() < want) {
    char chunk[4096];
    auto got = c.readSome(chunk, std::min(sizeof chunk, want - body.size()), deadline);
    // An error or early end keeps the part received; the refusal itself is still worth reporting.
    if (!got || *got == 0) break;
    body.append(chunk, *got);
  }
  return body;
}

// Anything other than Canceled is taken as a passed deadline, so callers hand in only the error of
// an ended context.
Error endedError(const Error& e, const char* deadlineText, const char* canceledText) {
  if (e.is(tasks::Canceled)) return Error(canceledText, &tasks::Canceled);
  return Error(deadlineText, &tasks::DeadlineExceeded);
}

Error closedError() { return Error("WebSocket connection closed", &WebSocketClosed); }

}  // namespace

// The state lives behind one pointer whose address stays the same, which the pong handler set in
// Connect depends on.
struct WebSocketClient::Impl {
  std::unique_ptr<WebSocket> ws;
  std::atomic<bool> aborted{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> peerClosed{false};
  // Two locks, so that a read waiting for the peer does not hold up writes.
  std::mutex readMu, writeMu;

  // Kept apart from readMu so that closeCode() and onPong() need not wait for a blocked read.
  mutable std::mutex infoMu;  // pong handler and the peer's close frame
  std::function<void(std::string_view)> pongHandler;
  int code = 0;
  std::string reason;

  void abortNow() {
    // Set before closing, so that a thread woken by the shutdown already sees it and reports a
    // closed connection, not a failure.
    aborted = true;
    ws->close();
  }

  // A write, ping or close frame that failed, as the caller hears of it.
  Status writeFailed(const Error& e, const tasks::Context& ctx) {
    // Asked first: a cancelled context shuts the connection down, and the error in e would then
    // only show the consequence.
    if (auto ended = ctx.err()) {
      abortNow();
      return endedError(*ended, "WebSocket write deadline exceeded", "WebSocket write canceled");
    }
    // The context is still live here, so this is typically the deadline from setWriteDeadline().
    // The frame may be partly out, which makes the stream unusable.
    if (e.is(TimedOut)) {
      abortNow();
      return Error("WebSocket write deadline exceeded", &tasks::DeadlineExceeded);
    }
    if (aborted || closing || peerClosed || e.is(ConnectionClosed)) return closedError();
    return Error("WebSocket write failed", e, &TransferFailed);
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Connect(const tasks::Context& ctx, std::string_view url,
                                                                  const WebSocketOptions& options,
                                                                  HandshakeAnswer* answer) {
  if (auto e = ctx.err()) return endedError(*e, "WebSocket handshake deadline exceeded", "WebSocket connection canceled");
  for (const auto& [name, value] : options.headers.fields()) {
    // A line break or colon in the wrong place would change the structure of the request, so
    // headers are checked before any connection is made. The explicit lengths keep the NUL in the
    // sets.
    if (name.empty() || name.find_first_of(std::string_view(":\r\n \t\0", 6)) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error("could not prepare the WebSocket request", Error("invalid header"), &RequestInvalid);
  }
  auto target = parseTarget(url);
  if (!target) return target.error();
  const Target& t = *target;

  tasks::Context hctx = ctx;
  // Bounds the handshake only; the finished connection is not tied to hctx. Zero leaves just the
  // caller's context.
  if (options.handshakeTimeout.count() > 0) hctx = ctx.withTimeout(options.handshakeTimeout);
  const Clock::time_point deadline = hctx.deadline().value_or(NoDeadline);
  // A failure once the context ended is the context's.
  auto failed = [&](const char* text, const Error& cause, const ErrorKind* kind) -> Error {
    if (auto e = hctx.err()) return endedError(*e, "WebSocket handshake deadline exceeded", "WebSocket connection canceled");
    return Error(text, cause, kind);
  };

  const auto [dialHost, dialPort] = dialTarget(t, options.connectTo);
  auto fd = net::DialTcp(dialHost, dialPort, hctx);
  if (!fd) return failed("could not connect to the server", fd.error(), &ConnectFailed);
  // Each message goes out whole when written; waiting to coalesce only delays it.
  const int one = 1;
  (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Names the server of the URL even when a connect-to entry sends the connection elsewhere. The
  // TLS setup likewise gets the URL's host.
  const std::string remote = ip::JoinHostPort(t.host, t.port);
  std::unique_ptr<detail::SocketTransport> conn;
  if (t.secure) {
    auto tls = detail::clientTls(fd->release(), remote, t.host, options.caFile, options.insecureSkipVerifyForTests);
    if (!tls) return Error("TLS handshake with the server failed", tls.error(), &TlsFailed);
    conn = std::move(*tls);
  } else {
    conn = std::make_unique<detail::SocketTransport>(fd->release(), remote);
  }
  // A stop ends the connection, which wakes whatever step waits.
  detail::SocketTransport* raw = conn.get();
  // raw stays valid when conn is moved into the WebSocket, since only ownership moves. The
  // callback goes away when Connect returns, so a later stop of hctx no longer reaches the
  // connection.
  std::stop_callback onStop(hctx.token(), [raw] { raw->shutdown(); });
  if (t.secure) {
    // The cast holds because a secure target took the clientTls branch above.
    if (auto s = static_cast<detail::TlsTransport*>(raw)->handshake(deadline); !s)
      return failed("TLS handshake with the server failed", s.error(), &TlsFailed);
  }

  // Kept until the answer arrives, as the expected accept value is computed from it.
  const std::string key = crypto::Base64Encode(crypto::RandomBytes(16));
  std::string request = "GET " + t.target + " HTTP/1.1\r\nHost: " + t.hostField +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : options.headers.fields()) request += name + ": " + value + "\r\n";
  request += "\r\n";
  if (auto s = conn->writeAll(request, deadline); !s) return failed("WebSocket handshake failed", s.error(), &TransferFailed);
  auto head = readAnswerHead(*conn, deadline);
  if (!head) return failed("WebSocket handshake failed", head.error(), &TransferFailed);
  if (head->status != 101) {
    std::string body = readRefusalBody(*conn, *head, deadline);
    if (answer) *answer = HandshakeAnswer{head->status, head->headers, std::move(body)};
    return Error("WebSocket upgrade refused", Error("status " + std::to_string(head->status)), &WebSocketRefused);
  }
  // Filled before the checks below, so the caller can inspect a 101 answer even when it is then
  // rejected.
  if (answer) *answer = HandshakeAnswer{head->status, head->headers, {}};
  bool up = false, upgrade = false;
  for (auto v : head->headers.values("Upgrade")) up = up || HeaderHasToken(v, "websocket");
  for (auto v : head->headers.values("Connection")) upgrade = upgrade || HeaderHasToken(v, "upgrade");
  // Comparing the accept value shows that the answer was made for this very key and is not a
  // stored or unrelated one.
  if (!up || !upgrade || head->headers.get("Sec-WebSocket-Accept") != detail::webSocketAcceptKey(key))
    return failed("WebSocket handshake failed", Error("not a WebSocket answer"), &TransferFailed);

  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  impl->ws = std::make_unique<WebSocket>(std::move(conn), options.readLimit, WebSocketSide::Client, std::move(head->rest));
  // A raw pointer is enough: the handler is owned by ws, which is owned by the Impl it points to.
  // It is installed once, before the first read, and looks up the current handler for each pong.
  impl->ws->setPongHandler([p](std::string_view payload) {
    std::function<void(std::string_view)> h;
    {
      std::lock_guard lock(p->infoMu);
      h = p->pongHandler;
    }
    // Called outside the lock, so the handler may itself call onPong() or closeCode() without
    // deadlock.
    if (h) h(payload);
  });
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

Result<Message> WebSocketClient::read(const tasks::Context& ctx) {
  Impl* p = impl_.get();
  std::lock_guard lock(p->readMu);
  // Tested after taking the lock, as the reader before may have ended the connection meanwhile.
  if (p->aborted || p->peerClosed) return closedError();
  if (auto e = ctx.err()) {
    // Stricter than WebSocket::read(), which leaves the connection usable when the context had
    // ended beforehand.
    p->abortNow();
    return endedError(*e, "WebSocket read deadline exceeded", "WebSocket read canceled");
  }
  auto m = p->ws->read(ctx);
  if (m) return m;
  const Error& e = m.error();
  if (e.is(WebSocketClosed)) {
    p->peerClosed = true;
    std::lock_guard info(p->infoMu);
    // Copied under infoMu because other threads may ask for them, while the fields in ws belong to
    // the reading thread.
    p->code = p->ws->closeCode();
    p->reason = p->ws->closeReason();
    return closedError();
  }
  if (e.is(ReadLimitExceeded)) {
    // The close frame with 1009 has already been attempted by WebSocket::read(); only the shutdown
    // is left.
    p->abortNow();
    return Error("WebSocket message too large", &ReadLimitExceeded);
  }
  // The context is asked before the error itself, for the same reason as in writeFailed().
  if (auto ended = ctx.err()) {
    p->abortNow();
    return endedError(*ended, "WebSocket read deadline exceeded", "WebSocket read canceled");
  }
  if (e.is(TimedOut)) {
    p->abortNow();
    return Error("WebSocket read deadline exceeded", &tasks::DeadlineExceeded);
  }
  // Another thread ended the connection on purpose, so the broken read is reported as closed.
  if (p->aborted || p->closing) return closedError();
  p->abortNow();
  return Error("WebSocket read failed", e, &TransferFailed);
}

Status WebSocketClient::write(MessageType type, std::string_view data, const tasks::Context& ctx) {
  Impl* p = impl_.get();
  std::lock_guard lock(p->writeMu);
  // A close from the peer is caught later: once read() has echoed it, the frame is refused with
  // ConnectionClosed, which writeFailed() reports as closed.
  if (p->aborted || p->closing) return closedError();
  if (auto e = ctx.err()) {
    p->abortNow();
    return endedError(*e, "WebSocket write deadline exceeded", "WebSocket write canceled");
  }
  auto s = p->ws->write(type, data, ctx);
  if (!s) return p->writeFailed(s.error(), ctx);
  return {};
}

Status WebSocketClient::ping(std::string_view payload, const tasks::Context& ctx) {
  Impl* p = impl_.get();
  // Refused before anything is sent, so the connection stays usable.
  if (payload.size() > 125) return Error("could not prepare the WebSocket ping", Error("payload over 125 bytes"), &RequestInvalid);
  std::lock_guard lock(p->writeMu);
  if (p->aborted || p->closing) return closedError();
  auto s = p->ws->ping(payload, ctx);
  if (!s) return p->writeFailed(s.error(), ctx);
  return {};
}

void WebSocketClient::setReadDeadline(std::optional<tasks::Clock::time_point> at) {
  // No value lifts the deadline. A read already waiting notices a change at its next look, about
  // 50 ms later at most.
  impl_->ws->setReadDeadline(at.value_or(NoDeadline));
}
void WebSocketClient::setWriteDeadline(std::optional<tasks::Clock::time_point> at) {
  impl_->ws->setWriteDeadline(at.value_or(NoDeadline));
}

void WebSocketClient::onPong(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(impl_->infoMu);
  impl_->pongHandler = std::move(handler);
}

Status WebSocketClient::closeGracefully(std::uint16_t code, std::string_view reason, const tasks::Context& ctx) {
  Impl* p = impl_.get();
  // The exchange lets one call run the closing handshake; later or concurrent calls return success
  // at once without waiting for it.
  if (p->closing.exchange(true) || p->aborted) return {};
  Status out;
  // If the peer closed first, read() has already answered, and only the shutdown remains.
  if (!p->peerClosed) {
    Status sent;
    {
      std::lock_guard lock(p->writeMu);
      sent = p->ws->writeClose(code, reason.substr(0, 123), ctx);
    }
    if (!sent) {
      // A connection that is already gone is not an error here, since closing was the aim.
      if (auto e = ctx.err()) out = endedError(*e, "WebSocket close deadline exceeded", "WebSocket close canceled");
      else if (!p->aborted && !sent.error().is(ConnectionClosed))
        out = Error("WebSocket close failed", sent.error(), &TransferFailed);
    } else if (std::unique_lock lock(p->readMu, std::try_to_lock); lock) {
      // The peer's close frame ends the handshake; what comes before it is dropped. A
      // reader already waiting receives it instead.
      for (;;) {
        auto m = p->ws->read(ctx);
        // Data messages that were still under way are dropped until the peer's close frame, an
        // error or the context's end.
        if (m) continue;
        if (m.error().is(WebSocketClosed)) break;
        if (auto e = ctx.err()) out = endedError(*e, "WebSocket close deadline exceeded", "WebSocket close canceled");
        else if (m.error().is(TimedOut)) out = Error("WebSocket close deadline exceeded", &tasks::DeadlineExceeded);
        break;
      }
    }
  }
  // Reached whether or not the handshake worked. A read still blocked in another thread wakes up
  // and reports a closed connection.
  p->abortNow();
  return out;
}

// Takes no lock, so it works while a read or write is blocked holding one.
void WebSocketClient::close() { impl_->abortNow(); }

int WebSocketClient::closeCode() const {
  std::lock_guard lock(impl_->infoMu);
  // Stays 0 until read() has received a close frame.
  return impl_->code;
}

std::string WebSocketClient::closeReason() const {
  std::lock_guard lock(impl_->infoMu);
  // Returned as a copy, since a reference would be used after the lock is released.
  return impl_->reason;
}

}  // namespace vorn::http
