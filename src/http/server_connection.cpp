/*
 * Serves one client connection from TLS handshake to close. serve() runs a loop on one thread: it
 * waits for bytes, parses the headers, refuses a request whose host or framing is in doubt, calls
 * the handler, completes the answer, then either goes round again or closes. One Exchange is both
 * the body the handler reads and the writer it answers through, and it shares its input buffer and
 * parser with the loop, so bytes read past one request start the next. Headers have to be parsed
 * and checked before the body is attached, and begin() has to run before the handler does. kill()
 * and cancelRequest() reach the running request through a stop source guarded by stopMu_.
 */
#include "http/server_connection.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "http/answer_framing.hpp"
#include "http/peer_watch.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"

namespace vorn::http {

const ErrorKind BodyNotAllowed{"http: request method or response status code does not allow body"};
const ErrorKind ContentLengthExceeded{"http: wrote more than the declared Content-Length"};
const ErrorKind Hijacked{"http: connection has been hijacked"};

namespace detail {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

constexpr std::size_t DiscardAfterHandler = 256 << 10;  // unread body still drained for keep-alive
constexpr std::size_t InitialBuffer = 16384;

// Turns a duration into a deadline counted from now. Zero or less gives NoDeadline, which is how
// an unset time-out becomes no limit.
Clock::time_point after(std::chrono::nanoseconds d) {
  return d.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(d) : NoDeadline;
}

// Rejects control bytes, space, DEL and delimiters that cannot stand in a host. An empty host
// passes, as do ':' and '[' for ports and IPv6 literals. The loop variable is unsigned because a
// signed char would make bytes from 0x80 up negative and fail them at the first test.
bool validHost(std::string_view h) {
  for (unsigned char c : h) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  return true;
}

// Passes what Beast parses straight into the Request and the caller's buffer. The parser does not
// own req or sink: req must be set before the first put(), and the three sink fields before each
// body read. The header counts are kept because framingRefusal() and serve() need to see
// duplicates.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request* req = nullptr;
  char* sink = nullptr;
  std::size_t sinkCap = 0;
  std::size_t sinkLen = 0;
  int hostCount = 0;
  int lengthCount = 0;
  int codingCount = 0;
  std::string codings;  // every Transfer-Encoding value, joined as one list
  // Set by the request line callback and looked at once the headers are complete, so a bad target
  // gets its own 400 text instead of a general parse error.
  bool targetOk = true;

 private:
  // Copies as much body as the sink still has room for and returns that amount. Beast counts the
  // rest as not consumed, so it stays in the connection buffer for the next read: with 100 bytes
  // at hand and room for 60, 40 wait.
  std::size_t take(std::string_view body) {
    std::size_t k = std::min(body.size(), sinkCap - sinkLen);
    std::memcpy(sink + sinkLen, body.data(), k);
    sinkLen += k;
    return k;
  }
  using sv = boost::beast::string_view;
  static std::string_view std_(sv s) { return std::string_view(s.data(), s.size()); }
  void on_request_impl(bhttp::verb, sv method, sv target, int version, error_code&) override {
    req->setMethod(std::string(std_(method)));
    req->setVersion(version);
    targetOk = req->setTargetFromWire(std_(target));
  }
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(bhttp::field f, sv name, sv value, error_code&) override {
    if (f == bhttp::field::host) ++hostCount;
    if (f == bhttp::field::content_length) ++lengthCount;
    if (f == bhttp::field::transfer_encoding) {
      // Repeated headers join with commas, so "gzip" followed by "chunked" is judged as
      // "gzip,chunked", the same as if one header had carried both.
      if (codingCount++ > 0) codings += ',';
      codings.append(value.data(), value.size());
    }
    req->headers().addRaw(Headers::canonicalName(std_(name)), std::string(std_(value)));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(sv body, error_code&) override { return take(std_(body)); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override { return take(std_(body)); }
  void on_finish_impl(error_code&) override {}
};

// Writes a whole answer directly to the transport. It sends no Content-Length, so the closing of
// the connection marks the end of the body and the caller must close afterwards.
void plainAnswer(SocketTransport& t, std::string_view statusLine, std::string_view body) {
  std::string msg = "HTTP/1.1 ";
  msg += statusLine;
  msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  msg += body;
  (void)t.writeAll(msg, Clock::now() + std::chrono::seconds(5));
}

// Lets the client read the last answer before the connection goes: half-close, then wait
// briefly for its side to end, so unread bytes of ours are not lost to a reset.
void lingeringClose(SocketTransport& t) {
  // The farewell has to come before the half-close, after which nothing more can be sent. The
  // qualified SocketTransport calls bypass any override in a derived transport, so the closing and
  // the reads work on the raw socket and the bytes read are thrown away.
  t.goodbye();
  t.SocketTransport::closeWrite();
  char buf[4096];
  // One fixed end for the whole loop, so a client that keeps sending cannot prolong the wait
  // beyond half a second with each new piece.
  auto until = Clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    auto got = t.SocketTransport::readSome(buf, sizeof buf, until);
    if (!got || *got == 0) break;
  }
}

// An answer that refuses the request and ends the connection.
void refuse(SocketTransport& t, std::string_view statusLine, std::string_view body = {}) {
  plainAnswer(t, statusLine, body.empty() ? statusLine : body);
  lingeringClose(t);
}

// 0 when the request's body framing is certain, else the status that refuses the request.
// A body whose end is in doubt would be read as the next request, so every doubt refuses.
int framingRefusal(const RequestParser& p, const Request& req) {
  if (p.codingCount > 0) {
    // A length next to a transfer coding gives two answers to where the body ends, and HTTP/1.0
    // has no chunked coding, so both are refused.
    if (p.lengthCount > 0 || req.version() < 11) return 400;
    std::vector<std::string_view> list;
    std::string_view rest = p.codings;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) list.push_back(item);
    }
    // The body's end can be found only if chunked is the last coding and appears once. "gzip,
    // chunked" has a certain end but an unsupported coding and gets 501; "chunked, gzip" and
    // "chunked, chunked" get 400.
    if (list.empty() || !text::EqualFold(list.back(), "chunked")) return 400;
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      if (text::EqualFold(list[i], "chunked")) return 400;
    }
    return list.size() > 1 ? 501 : 0;  // only chunked is understood
  }
  if (p.lengthCount > 1) return 400;
  if (p.lengthCount == 1) {
    std::string_view v = req.headers().get("Content-Length");
    // Digits alone are accepted, so "+5", "5, 5" and an empty value are refused. The upper bound
    // below lets serve() store the length in a signed 64-bit integer, where -1 means chunked.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return 400;
    auto cl = p.content_length();
    if (!cl || *cl > std::uint64_t(INT64_MAX)) return 400;
  }
  return 0;
}

// The connection as a handler receives it after taking it over: read-ahead bytes first.
class TakenConnection final : public Connection {
 public:
  // The base is initialised before t_, so remoteAddr() is read while t still holds the transport
  // that is then moved out of it.
  TakenConnection(std::shared_ptr<SocketTransport> t, std::string pending)
      : Connection(t->remoteAddr()), t_(std::move(t)), pending_(std::move(pending)) {}
  // Dropping the taken connection shuts the transport down, so the new owner must keep this object
  // for as long as it uses the socket.
  ~TakenConnection() override { t_->shutdown(); }
  Result<std::size_t> readSome(char* buf, std::size_t n, Clock::time_point deadline) override {
    // Pending bytes are handed out without touching the socket or the deadline, and a read may
    // return fewer than n rather than go on to the socket. Once they are used up the swap frees
    // their memory.
    if (pos_ < pending_.size()) {
      std::size_t k = std::min(n, pending_.size() - pos_);
      std::memcpy(buf, pending_.data() + pos_, k);
      pos_ += k;
      if (pos_ == pending_.size()) std::string().swap(pending_), pos_ = 0;
      return k;
    }
    return t_->readSome(buf, n, deadline);
  }
  Status writeAll(std::string_view data, Clock::time_point deadline) override { return t_->writeAll(data, deadline); }
  void closeWrite() override { t_->closeWrite(); }
  void shutdown() override { t_->shutdown(); }
  bool tls() const override { return t_->tls(); }

 private:
  std::shared_ptr<SocketTransport> t_;
  std::string pending_;
  std::size_t pos_ = 0;
};

}  // namespace

// Everything one request/answer exchange needs; reused for every request of the connection
// so buffers keep their capacity.
class ServerConnection::Exchange final : public BodySource, public ResponseWriter {
 public:
  Exchange(ServerConnection& owner, std::size_t limit)
      : c_(owner), t_(*owner.transport_), limit_(std::max(limit, InitialBuffer)) {
    in_.resize(InitialBuffer);
  }

  // ---- reading ----
  // Reads more into the buffer, which never grows past `limit_` (the header limit): what
  // does not fit is refused by the caller, not held.
  Result<std::size_t> fill(Clock::time_point deadline) {
    // Makes room when less than 4096 bytes are free at the end: first by moving the unread bytes
    // to the front, then, if that was not enough, by doubling. With the default options the size
    // goes 16384, 32768 and so on to 1048576, then stops at 1052672.
    if (in_.size() - inEnd_ < 4096) {
      if (inStart_ > 0) {
        std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
        inEnd_ -= inStart_;
        inStart_ = 0;
      }
      if (in_.size() - inEnd_ < 4096 && in_.size() < limit_) {
        in_.resize(std::min(in_.size() * 2, limit_));
        if (c_.server_.largestBuffer) {
          std::size_t seen = c_.server_.largestBuffer->load();
          // Keeps a maximum shared between connections. A failed exchange reloads seen, so the
          // loop ends once this size is stored or another thread has stored one at least as large.
          while (seen < in_.size() && !c_.server_.largestBuffer->compare_exchange_weak(seen, in_.size())) {
          }
        }
      }
      // Less than 4096 bytes of room is still used; the error comes when none is left. Without it
      // the read below would ask for zero bytes, and its result would look like the end of the
      // stream.
      if (in_.size() == inEnd_) return Error("http: request does not fit the read buffer");
    }
    auto got = t_.readSome(in_.data() + inEnd_, in_.size() - inEnd_, deadline);
    if (got) inEnd_ += *got;
    return got;
  }
  bool buffered() const { return inEnd_ > inStart_; }

  // Returns as soon as some body bytes are there, so short reads are normal. Zero means the body
  // has ended, or that n was zero.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (bodyDone_ || n == 0) return std::size_t(0);
    if (bodyFailed_) return Error("http: invalid request body");
    // The 100 Continue goes out on the first read, not before the handler runs, so a handler that
    // refuses by headers alone spares the client from sending the body.
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      if (auto s = answer_.sendContinue(); !s) return s.error();
    }
    parser_->sink = buf;
    parser_->sinkCap = n;
    parser_->sinkLen = 0;
    for (;;) {
      if (buffered()) {
        error_code ec;
        std::size_t used = parser_->put(boost::asio::const_buffer(in_.data() + inStart_, inEnd_ - inStart_), ec);
        inStart_ += used;
        // need_more just means the buffered bytes end in the middle of something, so the loop goes
        // on to fill. Other errors leave the start of the next request unknown, so the connection
        // must close.
        if (ec && ec != bhttp::error::need_more) {
          bodyFailed_ = true;
          bodyMalformed_ = true;
          answer_.setCloseAfter();
          return Error("http: invalid request body");
        }
        // Tested before the byte count so that an end reached together with the last bytes is
        // noticed in this call. With chunked coding the end marker may be parsed later, and then
        // the next read returns zero.
        if (parser_->is_done()) {
          bodyEnded();
          break;
        }
        if (parser_->sinkLen > 0) break;
        // A put() can consume a chunk header and deliver no body. The buffer may already hold the
        // data that follows, so parse again before waiting on the socket.
        if (!ec && used > 0) continue;
      }
      auto got = fill(readDeadline());
      if (!got) {
        bodyFailed_ = true;
        answer_.setCloseAfter();
        return got.error();
      }
      // The client closed its side before the promised body was complete.
      if (*got == 0) {
        bodyFailed_ = true;
        answer_.setCloseAfter();
        return Error("unexpected EOF");
      }
    }
    return parser_->sinkLen;
  }
  void tooLarge() override { answer_.setCloseAfter(); }

  void bodyEnded() {
    bodyDone_ = true;
    // Watch for the client leaving only while nothing more has arrived from it.
    if (!buffered() && !hijacked_) armWatch();
  }
  void armWatch() {
    if (watched_) return;
    watched_ = true;
    PeerWatch::watch(*slot_, stop_);
  }
  void disarmWatch() {
    if (!watched_) return;
    watched_ = false;
    PeerWatch::unwatch(*slot_);
  }

  // ---- writing ----
  Headers& header() override { return answer_.header(); }
  int status() const override { return answer_.status(); }
  // After a takeover the call is silently ignored, since it has no way to report an error; write()
  // and flush() return Hijacked instead.
  void writeHeader(int code) override {
    if (!hijacked_) answer_.writeHeader(code);
  }
  Status write(std::string_view data) override {
    if (hijacked_) return Error("http: connection has been hijacked", &Hijacked);
    return answer_.write(data);
  }
  Status flush() override {
    if (hijacked_) return Error("http: connection has been hijacked", &Hijacked);
    return answer_.flush();
  }

  Status extendWriteDeadline(std::chrono::nanoseconds d) override {
    if (hijacked_) return Error("http: connection has been hijacked", &Hijacked);
    // Counts from this call, not from the old deadline, and zero or less removes the limit. The
    // read deadline below works the same way and takes effect at the next fill of the buffer.
    answer_.setWriteDeadline(after(d));
    return {};
  }
  Status extendReadDeadline(std::chrono::nanoseconds d) override {
    if (hijacked_) return Error("http: connection has been hijacked", &Hijacked);
    readDeadline_.store(after(d).time_since_epoch().count());
    return {};
  }

  Result<std::unique_ptr<Connection>> takeOver() override {
    if (hijacked_) return Error("http: connection has been hijacked", &Hijacked);
    // A status other than zero means an answer has begun, and the new owner's bytes would land in
    // the middle of it.
    if (answer_.status() != 0) return Error("http: takeOver after the answer was started");
    disarmWatch();
    hijacked_ = true;
    // Bytes already read past the headers belong to the new protocol, so they move along with the
    // socket. The watch is taken off first because the new owner will be reading that socket.
    std::string pending(in_.data() + inStart_, inEnd_ - inStart_);
    inStart_ = inEnd_ = 0;
    return std::unique_ptr<Connection>(new TakenConnection(c_.transport_, std::move(pending)));
  }

  // Completes the answer after the handler returned.
  Status finish() {
    // If the answer has already been committed a 400 can no longer replace it, so it is completed
    // as it stands and the connection closes through closeAfter.
    if (bodyMalformed_ && !answer_.committed()) {
      // What the handler made of a broken body does not go out: the request is refused.
      answer_.markCommitted();
      answer_.setCloseAfter();
      plainAnswer(t_, "400 Bad Request", "400 Bad Request: malformed request body");
      return {};
    }
    return answer_.finish();
  }

  // ---- per-request state ----
  void begin(int version, bool isHead, bool keepAlive, bool expectContinue) {
    answer_.begin(version, isHead, keepAlive);
    hijacked_ = false;
    expectContinue_ = expectContinue;
    sentContinue_ = false;
    bodyFailed_ = false;
    bodyMalformed_ = false;
    watched_ = false;
  }

  Clock::time_point readDeadline() const { return Clock::time_point(Clock::duration(readDeadline_.load())); }
  void setReadDeadline(Clock::time_point t) { readDeadline_.store(t.time_since_epoch().count()); }

 private:
  // The connection's loop reads headers into the same buffer and parser.
  friend class ServerConnection;

  ServerConnection& c_;
  SocketTransport& t_;
  std::size_t limit_;
  std::vector<char> in_;
  // Unread bytes lie in [inStart_, inEnd_), and 0 <= inStart_ <= inEnd_ <= in_.size() holds
  // throughout.
  std::size_t inStart_ = 0, inEnd_ = 0;
  std::optional<RequestParser> parser_;
  std::shared_ptr<PeerWatch::Slot> slot_;
  Request req_;
  std::stop_source stop_;
  bool bodyDone_ = false;
  // Set for any read failure, time-outs and early ends included, and makes the connection close.
  // bodyMalformed_ is the narrower case of bytes that do not parse, which finish() turns into a
  // 400.
  bool bodyFailed_ = false;
  bool bodyMalformed_ = false;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool watched_ = false;
  bool hijacked_ = false;
  // Declared after t_, c_ and stop_ because members are initialised in this order and the answer
  // is built from them.
  AnswerFraming answer_{t_, *c_.server_.shuttingDown, stop_};
  std::atomic<Clock::rep> readDeadline_{NoDeadline.time_since_epoch().count()};
};

// Lets one line through per interval and counts the others. If three were held back, the next one
// admitted gets held = 3 and the count starts again at zero. When it returns false, held is left
// untouched.
bool LogLimiter::admit(std::uint64_t& held) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  if (last_ != Clock::time_point{} && now - last_ < every_) {
    ++held_;
    return false;
  }
  last_ = now;
  held = held_;
  held_ = 0;
  return true;
}

ServerConnection::ServerConnection(std::shared_ptr<SocketTransport> transport, const ServerContext& server,
                                   std::uint64_t id, std::string peer, Clock::time_point accepted)
    : transport_(std::move(transport)), server_(server), id_(id), peer_(std::move(peer)), accepted_(accepted) {}

ServerConnection::~ServerConnection() { markFinished(); }

void ServerConnection::markFinished() {
  // The exchange lets the callback run once, whether the first complete headers or the destructor
  // come first, so the peer's count is not lowered twice.
  if (unfinished_.exchange(false) && server_.finished) server_.finished(peer_);
}

void ServerConnection::kill() {
  killed_.store(true);
  {
    // The lock is needed because serve() replaces stop_ for each request on its own thread.
    // request_stop() runs stop callbacks right here with stopMu_ held, so a callback that came
    // back to kill() or cancelRequest() would want the same lock.
    std::lock_guard lock(stopMu_);
    stop_.request_stop();
  }
  transport_->shutdown();
}

void ServerConnection::cancelRequest() {
  std::lock_guard lock(stopMu_);
  stop_.request_stop();
}


void ServerConnection::serve() {
  const ServerOptions& opt = *server_.options;
  // The margin above maxHeaderBytes makes the default limit 1048576 + 4096 = 1052672 bytes, used
  // both for the parser and for the buffer.
  const std::size_t headerLimit = opt.maxHeaderBytes + 4096;
  exchange_ = std::make_unique<Exchange>(*this, headerLimit);
  Exchange& x = *exchange_;
  x.slot_ = server_.watch->join(transport_->fd(), transport_->tls());
  // Takes the slot out of the watch on each way out of serve(), early returns and exceptions
  // included.
  struct Leave {
    PeerWatch* watch;
    std::shared_ptr<PeerWatch::Slot> slot;
    ~Leave() { watch->leave(slot); }
  } leave{server_.watch, x.slot_};
  // Set once for the connection, so resetForServer() must leave the address and the TLS flag in
  // place.
  x.req_.setRemoteAddr(transport_->remoteAddr());
  x.req_.setTls(transport_->tls());

  if (auto* tlsT = dynamic_cast<TlsTransport*>(transport_.get())) {
    std::chrono::nanoseconds limit = opt.handshakeTimeout;
    if (limit.count() == 0) {
      // Picks the smallest time-out that is set: 5 s for headers, 30 s for reading and 0 for
      // writing give 5 s. With all three at zero the handshake has no limit.
      for (auto d : {opt.readHeaderTimeout, opt.readTimeout, opt.writeTimeout}) {
        if (d.count() > 0 && (limit.count() == 0 || d < limit)) limit = d;
      }
    }
    // From the accept on: time spent waiting for a thread counts too.
    auto until = limit.count() > 0 ? accepted_ + std::chrono::duration_cast<Clock::duration>(limit) : NoDeadline;
    if (auto s = tlsT->handshake(until); !s) {
      std::uint64_t held = 0;
      // A connection that was shut on this side is not logged. Without a limiter each failure gets
      // a line and held stays 0.
      if (!transport_->isShut() && (!server_.handshakeLog || server_.handshakeLog->admit(held))) {
        if (held == 0) log::Printf("http: TLS handshake error from {}: {}", transport_->remoteAddr(), s.error().text());
        else
          log::Printf("http: TLS handshake error from {}: {} ({} more since the last line)", transport_->remoteAddr(),
                      s.error().text(), held);
      }
      return;
    }
  }

  bool first = true;
  for (;;) {
    // Skipped for the first request, which has its header deadline instead, and when a pipelined
    // request is already in the buffer.
    if (!first && !x.buffered()) {
      idleSince_.store(Clock::now().time_since_epoch().count());
      // The time is stored before the flag, so a thread that sees the connection idle finds a
      // current time. The shutdown flag is read after both: in the reverse order, a shutdown
      // starting in between could take the connection for busy while this thread missed the flag.
      idle_.store(true);
      if (server_.shuttingDown->load()) return;
      auto idleFor = opt.idleTimeout.count() > 0 ? opt.idleTimeout : opt.readTimeout;
      auto idleUntil = after(idleFor);
      // Right after an answer the next request is rarely there yet: wait before reading.
      if (!transport_->hasPending() && !waitFd(transport_->fd(), POLLIN, idleUntil)) return;
      auto got = x.fill(idleUntil);
      if (!got || *got == 0) return;
    }
    idle_.store(false);
    first = false;

    auto t0 = Clock::now();
    auto headerFor = opt.readHeaderTimeout.count() > 0 ? opt.readHeaderTimeout : opt.readTimeout;
    auto headerDeadline = after(headerFor);
    x.req_.resetForServer();
    // A Beast parser handles a single message, so each request gets a new one. It lives on through
    // the handler because body reads continue with it.
    x.parser_.emplace();
    RequestParser& p = *x.parser_;
    p.req = &x.req_;
    p.header_limit(std::uint32_t(std::min<std::size_t>(headerLimit, UINT32_MAX)));
    // Removes Beast's own default cap on request bodies, so body size is not limited at this
    // level.
    p.body_limit(boost::none);

    // Headers.
    for (;;) {
      error_code ec;
      if (x.buffered()) {
        std::size_t used = p.put(boost::asio::const_buffer(x.in_.data() + x.inStart_, x.inEnd_ - x.inStart_), ec);
        x.inStart_ += used;
        if (!ec && p.is_header_done()) break;
        if (ec == bhttp::error::header_limit) {
          refuse(*transport_, "431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
          return;
        }
        if (ec && ec != bhttp::error::need_more) {
          refuse(*transport_, "400 Bad Request", "400 Bad Request");
          return;
        }
        if (!ec && used > 0) continue;
      }
      // Checked before filling so that an oversized header gets its 431 instead of running into
      // the full-buffer error of fill(), which would end the connection without an answer.
      if (x.inEnd_ - x.inStart_ >= headerLimit) {
        refuse(*transport_, "431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        return;
      }
      auto got = x.fill(headerDeadline);
      if (!got || *got == 0) return;  // time-out or the client left: no answer
    }

    // Comes before the checks below, so a refused request also stops counting against its peer's
    // unfinished connections.
    markFinished();
    Request& req = x.req_;
    if (req.version() / 10 != 1) {
      refuse(*transport_, "505 HTTP Version Not Supported", "505 HTTP Version Not Supported");
      return;
    }
    if (!p.targetOk) {
      refuse(*transport_, "400 Bad Request", "400 Bad Request: invalid request target");
      return;
    }
    // HTTP/1.0 may leave Host out; HTTP/1.1 must send exactly one.
    if (p.hostCount > 1 || (req.version() >= 11 && p.hostCount == 0)) {
      refuse(*transport_, "400 Bad Request",
                  p.hostCount > 1 ? "400 Bad Request: too many Host headers" : "400 Bad Request: missing required Host header");
      return;
    }
    // The header fills in the host only if none is set yet.
    if (req.host().empty()) {
      req.setHost(std::string(req.headers().get("Host")));
    }
    if (!validHost(req.host())) {
      refuse(*transport_, "400 Bad Request", "400 Bad Request: malformed Host header");
      return;
    }
    if (int refusal = framingRefusal(p, req); refusal != 0) {
      refuse(*transport_, refusal == 501 ? "501 Not Implemented" : "400 Bad Request");
      return;
    }
    bool expectContinue = false;
    if (const std::string* expect = req.headers().find("Expect")) {
      if (text::EqualFold(*expect, "100-continue") && req.version() >= 11) {
        expectContinue = true;
      } else if (!expect->empty()) {
        refuse(*transport_, "417 Expectation Failed", "");
        return;
      }
    }
    std::int64_t length = 0;
    if (p.chunked()) {
      length = -1;
    } else if (auto cl = p.content_length()) {
      length = std::int64_t(*cl);
    }

    // Counts from t0, so the headers use up part of it: with 10 s allowed and 3 s spent on
    // headers, the body has 7 s left. The write deadline starts here instead.
    x.setReadDeadline(opt.readTimeout.count() > 0 ? t0 + std::chrono::duration_cast<Clock::duration>(opt.readTimeout)
                                                  : NoDeadline);
    x.answer_.setWriteDeadline(after(opt.writeTimeout));
    {
      std::lock_guard lock(stopMu_);
      // A stop source that has fired cannot be reset, and the previous request's was fired when it
      // ended, so each request needs a new one. The copy in the exchange shares its state, so a
      // stop through either reaches the handler.
      stop_ = std::stop_source();
      x.stop_ = stop_;
    }
    req.setStopToken(x.stop_.get_token());
    req.attachBody(&x, length);
    // A request with no body left to read needs no 100 Continue, even if it asked for one.
    x.begin(req.version() == 10 ? 10 : 11, req.method() == "HEAD", p.keep_alive(), expectContinue && !p.is_done());
    x.bodyDone_ = p.is_done();
    if (x.bodyDone_) x.bodyEnded();

    bool panicked = false;
    try {
      (*server_.handler)(x, req);
    } catch (const std::exception& e) {
      panicked = true;
      log::Printf("http: panic serving {}: {}", transport_->remoteAddr(), e.what());
    } catch (...) {
      panicked = true;
      log::Printf("http: panic serving {}: unknown exception", transport_->remoteAddr());
    }
    x.disarmWatch();
    // After a takeover the socket belongs to the handler's side, and after an exception the answer
    // may be half written. Neither can be completed here, so the loop ends without finish() or a
    // lingering close.
    if (x.hijacked_ || panicked) {
      cancelRequest();
      return;
    }
    auto finished = x.finish();
    cancelRequest();  // the exchange is over: so is its context
    if (!finished || x.answer_.failed()) return;

    if (!x.bodyDone_ && !x.bodyFailed_) {
      if (x.expectContinue_ && !x.sentContinue_) {
        x.answer_.setCloseAfter();  // the client never sent the body it offered
      } else {
        // Drain a small unread body so the connection can serve the next request.
        char sink[8192];
        std::size_t drained = 0;
        // The limit is tested before each read, so it can be passed by one: 32 full reads of 8192
        // reach 262144 and a 33rd is still made. A 300000-byte body is then unfinished at 270336
        // and the connection closes.
        while (!x.bodyDone_ && !x.bodyFailed_ && drained <= DiscardAfterHandler) {
          auto got = x.read(sink, sizeof sink);
          if (!got || *got == 0) break;
          drained += *got;
        }
        if (!x.bodyDone_) x.answer_.setCloseAfter();
      }
    }
    // If none of these holds, the body has been read to its end and the loop can take the next
    // byte as the start of a new request.
    if (x.answer_.closeAfter() || x.bodyFailed_ || server_.shuttingDown->load()) {
      lingeringClose(*transport_);
      return;
    }
  }
}

}  // namespace detail
}  // namespace vorn::http
