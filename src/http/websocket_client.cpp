#include "http/websocket_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "url/url.hpp"

namespace vorn::http {

const ErrorKind WebSocketRefused{"websocket refused"};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

struct Target {
  bool secure = false;
  std::string host;      // for name lookup: no brackets
  std::string hostField; // the Host field: as written, port included when given
  std::string port;
  std::string target;    // path and query
};

Result<Target> parseTarget(std::string_view text) {
  auto invalid = [](const char* why) { return Error("could not prepare the WebSocket request", Error(why), &RequestInvalid); };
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

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The stream types behind one interface, so that the rest is written once.
struct Conn {
  virtual ~Conn() = default;
  virtual void handshake(const std::string& host, const std::string& target, const Headers& headers,
                         websocket::response_type& res, std::function<void(error_code)> done) = 0;
  virtual void read(beast::flat_buffer& buf, std::function<void(error_code)> done) = 0;
  virtual void write(bool text, asio::const_buffer data, std::function<void(error_code)> done) = 0;
  virtual void ping(const websocket::ping_data& payload, std::function<void(error_code)> done) = 0;
  virtual void close(const websocket::close_reason& reason, std::function<void(error_code)> done) = 0;
  virtual bool gotText() const = 0;  // io thread only, like every member
  virtual websocket::close_reason reason() const = 0;
  virtual void setup(std::size_t readLimit, std::function<void(websocket::frame_type, std::string_view)> control) = 0;
  virtual tcp::socket& socket() = 0;
};

template <class Stream>
struct ConnOf final : Conn {
  template <class... Args>
  explicit ConnOf(Args&&... args) : ws(std::forward<Args>(args)...) {}

  void handshake(const std::string& host, const std::string& target, const Headers& headers,
                 websocket::response_type& res, std::function<void(error_code)> done) override {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers.fields()) req.insert(name, value);
    }));
    ws.async_handshake(res, host, target, [done = std::move(done)](error_code ec) { done(ec); });
  }
  void read(beast::flat_buffer& buf, std::function<void(error_code)> done) override {
    ws.async_read(buf, [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
  }
  void write(bool text, asio::const_buffer data, std::function<void(error_code)> done) override {
    ws.text(text);
    ws.async_write(data, [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
  }
  void ping(const websocket::ping_data& payload, std::function<void(error_code)> done) override {
    ws.async_ping(payload, [done = std::move(done)](error_code ec) { done(ec); });
  }
  void close(const websocket::close_reason& reason, std::function<void(error_code)> done) override {
    ws.async_close(reason, [done = std::move(done)](error_code ec) { done(ec); });
  }
  bool gotText() const override { return ws.got_text(); }
  websocket::close_reason reason() const override { return ws.reason(); }
  void setup(std::size_t readLimit, std::function<void(websocket::frame_type, std::string_view)> control) override {
    ws.read_message_max(readLimit);
    ws.auto_fragment(false);
    ws.control_callback(std::move(control));
  }
  tcp::socket& socket() override { return beast::get_lowest_layer(ws); }

  Stream ws;
};

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

enum class Ended { No, Deadline, Canceled };

struct OpOutcome {
  error_code ec;
  Ended ended = Ended::No;
};

struct OpState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  Ended ended = Ended::No;
};

}  // namespace

struct WebSocketClient::Impl {
  // One slot per kind of operation: its timer, the deadline set ahead and the running op.
  struct Slot {
    explicit Slot(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::optional<tasks::Clock::time_point> ahead;
    std::optional<tasks::Clock::time_point> call;
    std::shared_ptr<OpState> active;
  };

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  tcp::resolver resolver{io};
  tcp::socket socket{io};  // the connection until the stream takes it
  std::unique_ptr<Conn> conn;
  beast::flat_buffer buffer;
  Slot connectSlot{io}, readSlot{io}, writeSlot{io}, closeSlot{io};
  std::thread thread;

  std::atomic<bool> aborted{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> peerClosed{false};
  std::mutex readMu, writeMu;

  mutable std::mutex infoMu;  // pong handler and the peer's close frame
  std::function<void(std::string_view)> pongHandler;
  int code = 0;
  std::string reason;

  Impl() { thread = std::thread([this] { io.run(); }); }

  ~Impl() {
    aborted = true;
    asio::post(io, [this] {
      dropConnection();
      // Nothing waits any more: no timer may keep the thread alive.
      for (Slot* s : {&connectSlot, &readSlot, &writeSlot, &closeSlot}) s->timer.cancel();
    });
    work.reset();
    thread.join();
  }

  // io thread only.
  void dropConnection() {
    error_code ignored;
    resolver.cancel();
    socket.close(ignored);
    if (conn) conn->socket().close(ignored);
  }

  void abortNow() {
    aborted = true;
    asio::post(io, [this] { dropConnection(); });
  }

  // io thread only: (re)arms the slot's timer for its running op.
  void arm(Slot& slot) {
    std::optional<tasks::Clock::time_point> at = slot.call;
    if (slot.ahead && (!at || *slot.ahead < *at)) at = slot.ahead;
    if (!at) {
      slot.timer.cancel();
      return;
    }
    slot.timer.expires_at(*at);
    slot.timer.async_wait([this, &slot, st = slot.active](error_code ec) {
      if (ec || slot.active != st || !st) return;
      if (slot.timer.expiry() > tasks::Clock::now()) return;
      st->ended = Ended::Deadline;
      dropConnection();
    });
  }

  // Starts an operation on the io thread and waits for it. A stop of the context or the
  // slot's deadline drops the connection, which ends the operation.
  OpOutcome await(const tasks::Context& ctx, Slot& slot, std::function<void(std::function<void(error_code)>)> start) {
    auto st = std::make_shared<OpState>();
    auto callDeadline = ctx.deadline();
    asio::post(io, [this, &slot, st, callDeadline, start = std::move(start)] {
      slot.active = st;
      slot.call = callDeadline;
      arm(slot);
      start([this, &slot, st](error_code ec) {
        if (slot.active == st) {
          slot.active.reset();
          slot.timer.cancel();
        }
        std::lock_guard lock(st->mu);
        st->ec = ec;
        st->done = true;
        st->cv.notify_all();
      });
    });
    {
      std::stop_callback onStop(ctx.token(), [this, st] {
        asio::post(io, [this, st] {
          if (st->done) return;
          std::lock_guard lock(st->mu);
          if (st->done) return;
          st->ended = Ended::Canceled;
          dropConnection();
        });
      });
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->done; });
    }
    OpOutcome out;
    out.ec = st->ec;
    out.ended = st->ended;
    return out;
  }

  void setAhead(Slot& slot, std::optional<tasks::Clock::time_point> at) {
    asio::post(io, [this, &slot, at] {
      slot.ahead = at;
      if (slot.active) arm(slot);
    });
  }

  void onControl(websocket::frame_type kind, std::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    std::function<void(std::string_view)> h;
    {
      std::lock_guard lock(infoMu);
      h = pongHandler;
    }
    if (h) h(payload);
  }

  void setupTls(const Target& t, const WebSocketOptions& o, std::optional<Error>& failure) {
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    if (o.insecureSkipVerifyForTests) {
      tls.set_verify_mode(asio::ssl::verify_none);
      return;
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
    error_code ec;
    if (o.caFile.empty()) tls.set_default_verify_paths(ec);
    else tls.load_verify_file(o.caFile, ec);
    if (ec) failure = Error("TLS handshake with the server failed", Error(ec.message()), &TlsFailed);
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

namespace {

Error endedError(Ended e, const char* deadlineText, const char* canceledText) {
  if (e == Ended::Deadline) return Error(deadlineText, &tasks::DeadlineExceeded);
  return Error(canceledText, &tasks::Canceled);
}

}  // namespace

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Connect(const tasks::Context& ctx, std::string_view url,
                                                                  const WebSocketOptions& options,
                                                                  HandshakeAnswer* answer) {
  if (auto e = ctx.err()) {
    return e->is(tasks::Canceled) ? Error("WebSocket connection canceled", &tasks::Canceled)
                                  : Error("WebSocket handshake deadline exceeded", &tasks::DeadlineExceeded);
  }
  for (const auto& [name, value] : options.headers.fields()) {
    if (name.empty() || name.find_first_of(std::string_view(":\r\n \t\0", 6)) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error("could not prepare the WebSocket request", Error("invalid header"), &RequestInvalid);
  }
  auto target = parseTarget(url);
  if (!target) return target.error();
  const Target& t = *target;

  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  std::optional<Error> failure;
  if (t.secure) p->setupTls(t, options, failure);
  if (failure) return *failure;

  tasks::Context hctx = ctx;
  if (options.handshakeTimeout.count() > 0) hctx = ctx.withTimeout(options.handshakeTimeout);

  enum class Stage { Resolve, Connect, Tls, Upgrade };
  Stage stage = Stage::Resolve;
  websocket::response_type res;
  std::size_t readLimit = options.readLimit;
  const Headers& headers = options.headers;

  OpOutcome r = p->await(hctx, p->connectSlot, [&, p](std::function<void(error_code)> done) {
    p->resolver.async_resolve(t.host, t.port, [&, p, done](error_code ec, tcp::resolver::results_type results) {
      if (ec) return done(ec);
      stage = Stage::Connect;
      asio::async_connect(p->socket, results, [&, p, done](error_code ec, const tcp::endpoint&) {
        if (ec) return done(ec);
        auto control = [p](websocket::frame_type k, std::string_view payload) { p->onControl(k, payload); };
        auto upgrade = [&, p, done, control]() {
          stage = Stage::Upgrade;
          p->conn->setup(readLimit, control);
          p->conn->handshake(t.hostField, t.target, headers, res, done);
        };
        if (!t.secure) {
          p->conn = std::make_unique<ConnOf<PlainWs>>(std::move(p->socket));
          return upgrade();
        }
        stage = Stage::Tls;
        auto c = std::make_unique<ConnOf<TlsWs>>(std::move(p->socket), p->tls);
        SSL* ssl = c->ws.next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (isIpLiteral(t.host)) {
          X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
        } else {
          SSL_set_tlsext_host_name(ssl, t.host.c_str());
          X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
        }
        auto* stream = &c->ws.next_layer();
        p->conn = std::move(c);
        stream->async_handshake(asio::ssl::stream_base::client, [upgrade, done](error_code ec) {
          if (ec) return done(ec);
          upgrade();
        });
      });
    });
  });

  if (answer && stage == Stage::Upgrade) {
    answer->status = int(res.result_int());
    answer->headers = Headers();
    for (const auto& f : res) answer->headers.add(std::string(f.name_string()), std::string(f.value()));
    answer->body = res.body();
  }
  if (r.ended != Ended::No)
    return endedError(r.ended, "WebSocket handshake deadline exceeded", "WebSocket connection canceled");
  if (r.ec) {
    Error cause(r.ec.message());
    switch (stage) {
      case Stage::Resolve:
      case Stage::Connect:
        return Error("could not connect to the server", cause, &ConnectFailed);
      case Stage::Tls:
        return Error("TLS handshake with the server failed", cause, &TlsFailed);
      case Stage::Upgrade:
        if (res.result_int() != 0 && res.result_int() != 101)
          return Error("WebSocket upgrade refused", Error("status " + std::to_string(res.result_int())),
                       &WebSocketRefused);
        return Error("WebSocket handshake failed", cause, &TransferFailed);
    }
  }
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

Result<Message> WebSocketClient::read(const tasks::Context& ctx) {
  Impl* p = impl_.get();
  std::lock_guard lock(p->readMu);
  if (p->aborted || p->peerClosed) return Error("WebSocket connection closed", &WebSocketClosed);
  if (auto e = ctx.err()) {
    p->abortNow();
    return endedError(e->is(tasks::Canceled) ? Ended::Canceled : Ended::Deadline, "WebSocket read deadline exceeded",
                      "WebSocket read canceled");
  }
  p->buffer.clear();
  bool text = false;
  OpOutcome r = p->await(ctx, p->readSlot, [p, &text](std::function<void(error_code)> done) {
    p->conn->read(p->buffer, [p, &text, done](error_code ec) {
      // The stream's state is read here, on its own thread, before the caller wakes.
      if (!ec) text = p->conn->gotText();
      if (ec == websocket::error::closed) {
        auto why = p->conn->reason();
        std::lock_guard info(p->infoMu);
        p->code = why.code == websocket::close_code::none ? 1005 : int(why.code);
        p->reason = std::string(why.reason.data(), why.reason.size());
      }
      done(ec);
    });
  });
  if (r.ended != Ended::No) {
    p->aborted = true;
    return endedError(r.ended, "WebSocket read deadline exceeded", "WebSocket read canceled");
  }
  if (r.ec == websocket::error::closed) {
    p->peerClosed = true;
    return Error("WebSocket connection closed", &WebSocketClosed);
  }
  if (r.ec == websocket::error::message_too_big) return Error("WebSocket message too large", &ReadLimitExceeded);
  if (r.ec) {
    if (p->aborted || p->closing) return Error("WebSocket connection closed", &WebSocketClosed);
    return Error("WebSocket read failed", Error(r.ec.message()), &TransferFailed);
  }
  Message m;
  m.type = text ? MessageType::Text : MessageType::Binary;
  m.data = beast::buffers_to_string(p->buffer.data());
  p->buffer.clear();
  return m;
}

Status WebSocketClient::write(MessageType type, std::string_view data, const tasks::Context& ctx) {
  Impl* p = impl_.get();
  std::lock_guard lock(p->writeMu);
  if (p->aborted || p->closing) return Error("WebSocket connection closed", &WebSocketClosed);
  if (auto e = ctx.err()) {
    p->abortNow();
    return endedError(e->is(tasks::Canceled) ? Ended::Canceled : Ended::Deadline, "WebSocket write deadline exceeded",
                      "WebSocket write canceled");
  }
  bool text = type == MessageType::Text;
  OpOutcome r = p->await(ctx, p->writeSlot, [p, text, data](std::function<void(error_code)> done) {
    p->conn->write(text, asio::const_buffer(data.data(), data.size()), done);
  });
  if (r.ended != Ended::No) {
    p->aborted = true;
    return endedError(r.ended, "WebSocket write deadline exceeded", "WebSocket write canceled");
  }
  if (r.ec) {
    if (p->aborted || p->closing || r.ec == websocket::error::closed)
      return Error("WebSocket connection closed", &WebSocketClosed);
    return Error("WebSocket write failed", Error(r.ec.message()), &TransferFailed);
  }
  return {};
}

Status WebSocketClient::ping(std::string_view payload, const tasks::Context& ctx) {
  Impl* p = impl_.get();
  if (payload.size() > 125) return Error("could not prepare the WebSocket ping", Error("payload over 125 bytes"), &RequestInvalid);
  std::lock_guard lock(p->writeMu);
  if (p->aborted || p->closing) return Error("WebSocket connection closed", &WebSocketClosed);
  websocket::ping_data pd(payload.data(), payload.size());
  OpOutcome r = p->await(ctx, p->writeSlot, [p, &pd](std::function<void(error_code)> done) { p->conn->ping(pd, done); });
  if (r.ended != Ended::No) {
    p->aborted = true;
    return endedError(r.ended, "WebSocket write deadline exceeded", "WebSocket write canceled");
  }
  if (r.ec) {
    if (p->aborted || p->closing || r.ec == websocket::error::closed || r.ec == asio::error::operation_aborted)
      return Error("WebSocket connection closed", &WebSocketClosed);
    return Error("WebSocket write failed", Error(r.ec.message()), &TransferFailed);
  }
  return {};
}

void WebSocketClient::setReadDeadline(std::optional<tasks::Clock::time_point> at) { impl_->setAhead(impl_->readSlot, at); }
void WebSocketClient::setWriteDeadline(std::optional<tasks::Clock::time_point> at) {
  impl_->setAhead(impl_->writeSlot, at);
}

void WebSocketClient::onPong(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(impl_->infoMu);
  impl_->pongHandler = std::move(handler);
}

Status WebSocketClient::closeGracefully(std::uint16_t code, std::string_view reason, const tasks::Context& ctx) {
  Impl* p = impl_.get();
  if (p->closing.exchange(true) || p->aborted) return {};
  Status out;
  if (!p->peerClosed) {
    websocket::close_reason cr(websocket::close_code(code), beast::string_view(reason.data(), std::min<std::size_t>(reason.size(), 123)));
    OpOutcome r = p->await(ctx, p->closeSlot, [p, cr](std::function<void(error_code)> done) { p->conn->close(cr, done); });
    if (r.ended != Ended::No)
      out = endedError(r.ended, "WebSocket close deadline exceeded", "WebSocket close canceled");
    else if (r.ec && r.ec != asio::error::operation_aborted && r.ec != websocket::error::closed &&
             r.ec != asio::error::eof && !p->aborted)
      out = Error("WebSocket close failed", Error(r.ec.message()), &TransferFailed);
  }
  p->abortNow();
  return out;
}

void WebSocketClient::close() { impl_->abortNow(); }

int WebSocketClient::closeCode() const {
  std::lock_guard lock(impl_->infoMu);
  return impl_->code;
}

std::string WebSocketClient::closeReason() const {
  std::lock_guard lock(impl_->infoMu);
  return impl_->reason;
}

}  // namespace vorn::http
