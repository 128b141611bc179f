/*
 * Carries WebSocket over a Connection: the server's handshake, then one frame codec for both ends.
 * Upgrade checks the request, takes the connection over, writes the 101 answer and hands the
 * connection to a WebSocket. read() fills in_ through need(), parses frames from inStart_ on and
 * joins fragments until a final frame, answering pings and close frames on the way. Outgoing
 * frames leave through writeFrame(), where writeMu_ keeps them whole and closeSent_ stops anything
 * after a close frame. A failed read is kept in readError_, since the position in the stream can
 * no longer be relied on.
 */
#include "http/websocket.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "http/status.hpp"
#include "http/writers.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace vorn::http {

const ErrorKind WebSocketClosed{"websocket: close received"};
const ErrorKind ReadLimitExceeded{"websocket: read limit exceeded"};
const ErrorKind ProtocolError{"websocket: protocol error"};

namespace {

constexpr int OpContinuation = 0, OpText = 1, OpBinary = 2, OpClose = 8, OpPing = 9, OpPong = 10;
constexpr std::string_view AcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Deadline for the frames read() sends on its own, pong and close, so that the reading thread does
// not wait without limit for the write lock or a slow peer.
constexpr auto ControlWait = std::chrono::seconds(1);

Clock::time_point deadlineOf(const tasks::Context& ctx) {
  auto d = ctx.deadline();
  return d ? *d : NoDeadline;
}

// A waiting read looks at a deadline moved from another thread this often.
constexpr auto DeadlineLook = std::chrono::milliseconds(50);

// A key is the base64 form of 16 bytes: 24 characters ending in "==".
bool validKey(std::string_view key) {
  // Length alone is not enough: 17 and 18 bytes also encode to 24 characters, so the decoded size
  // is checked as well.
  if (key.size() != 24) return false;
  auto raw = crypto::Base64Decode(key);
  return raw && raw->size() == 16;
}

}  // namespace

namespace detail {

// The key is hashed as the base64 text it arrived in, not decoded first. The server sends this
// value and the client computes it again to compare.
std::string webSocketAcceptKey(std::string_view key) {
  std::string joined(key);
  joined += AcceptGuid;
  return crypto::Base64Encode(crypto::Sha1(joined));
}

}  // namespace detail

namespace {

bool validReceivedCloseCode(int code) {
  // Codes outside the list and the 3000 to 4999 range are refused, among them 1005, which read()
  // uses itself to mean that the close frame carried no code.
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010:
    case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return code >= 3000 && code <= 4999;
  }
}

// Cancelling the context ends the connection, which wakes the blocked call.
struct CancelGuard {
  // Empty when the token can never be stopped. Destroying the callback waits for one that is
  // running on another thread, so conn is not touched once the guard is gone; conn must outlive
  // the guard.
  std::optional<std::stop_callback<std::function<void()>>> cb;
  CancelGuard(const tasks::Context& ctx, Connection* conn) {
    auto tok = ctx.token();
    if (tok.stop_possible()) cb.emplace(tok, std::function<void()>([conn] { conn->shutdown(); }));
  }
};

}  // namespace

bool IsWebSocketUpgrade(const Request& r) {
  if (r.method() != "GET") return false;
  bool conn = false, up = false;
  // A field may be repeated and each value may be a list, so "keep-alive, Upgrade" counts too.
  for (auto v : r.headers().values("Connection")) conn = conn || HeaderHasToken(v, "upgrade");
  for (auto v : r.headers().values("Upgrade")) up = up || HeaderHasToken(v, "websocket");
  return conn && up;
}

bool OriginAbsentOrSameHost(const Request& r) {
  const std::string* origin = r.headers().find("Origin");
  if (!origin) return true;
  std::string_view o = *origin;
  auto scheme = o.find("://");
  // An Origin such as "null" has no host to compare and is refused.
  if (scheme == std::string_view::npos) return false;
  o.remove_prefix(scheme + 3);
  o = o.substr(0, o.find_first_of("/?#"));
  if (auto at = o.rfind('@'); at != std::string_view::npos) o.remove_prefix(at + 1);
  return text::EqualFold(o, r.host());
}

Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r, const UpgradeOptions& options) {
  constexpr std::string_view bad = "websocket: the client is not using the websocket protocol: ";
  // Sends the refusal as an HTTP answer and returns the same text as the error. It needs w, so it
  // can only be used before takeOver().
  auto refuse = [&](int status, std::string text) -> Error {
    WriteError(w, status, text);
    return Error(std::move(text));
  };
  bool conn = false, up = false;
  for (auto v : r.headers().values("Connection")) conn = conn || HeaderHasToken(v, "upgrade");
  for (auto v : r.headers().values("Upgrade")) up = up || HeaderHasToken(v, "websocket");
  if (!conn) return refuse(StatusBadRequest, std::string(bad) + "'upgrade' token not found in 'Connection' header");
  if (!up) return refuse(StatusBadRequest, std::string(bad) + "'websocket' token not found in 'Upgrade' header");
  if (r.method() != "GET") return refuse(StatusMethodNotAllowed, std::string(bad) + "request method is not GET");
  if (!HeaderHasToken(r.header("Sec-WebSocket-Version"), "13")) {
    // Has to be set before refuse() writes the answer, so that the client learns which version is
    // accepted.
    w.header().set("Sec-WebSocket-Version", "13");
    return refuse(426, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  // A checkOrigin given by the caller replaces the same-host rule; it is not applied on top of it.
  bool originOk = options.checkOrigin ? options.checkOrigin(r) : OriginAbsentOrSameHost(r);
  if (!originOk) return refuse(StatusForbidden, "websocket: request origin not allowed");
  std::string_view key = r.header("Sec-WebSocket-Key");
  if (!validKey(key)) {
    return refuse(StatusBadRequest,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length");
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  answer += detail::webSocketAcceptKey(key);
  answer += "\r\n\r\n";

  // From here on the HTTP writer is out of use: the answer goes out as raw bytes, and a failure is
  // only returned, not answered.
  auto taken = w.takeOver();
  if (!taken) return taken.error();
  auto deadline = options.handshakeTimeout.count() > 0
                      ? Clock::now() + std::chrono::duration_cast<Clock::duration>(options.handshakeTimeout)
                      : NoDeadline;
  std::unique_ptr<Connection> c = std::move(*taken);
  if (auto s = c->writeAll(answer, deadline); !s) {
    c->shutdown();
    return Wrap("websocket: handshake", s.error());
  }
  return std::make_unique<WebSocket>(std::move(c), options.readLimit);
}

WebSocket::WebSocket(std::unique_ptr<Connection> conn, std::size_t readLimit, WebSocketSide side,
                     std::string readAhead)
    : conn_(std::move(conn)), readLimit_(readLimit), side_(side), in_(std::move(readAhead)) {}

WebSocket::~WebSocket() = default;

const std::string& WebSocket::remoteAddr() const { return conn_->remoteAddr(); }

// Shuts the connection down but keeps the object, so a thread blocked in it can still return.
void WebSocket::close() { conn_->shutdown(); }

// Makes at least n unread bytes available from inStart_ without consuming them. It can move in_,
// so pointers and views into the buffer must be taken again after each call.
Status WebSocket::need(std::size_t n, Clock::time_point deadline) {
  while (in_.size() - inStart_ < n) {
    // Consumed bytes are dropped for free when nothing is left unread; otherwise only past 64 KiB,
    // so that small frames do not shift the rest each time.
    if (inStart_ > 0 && inStart_ == in_.size()) {
      in_.clear();
      inStart_ = 0;
    } else if (inStart_ > 65536) {
      in_.erase(0, inStart_);
      inStart_ = 0;
    }
    std::size_t have = in_.size();
    // Grow with what arrives: a frame's announced length is only the peer's word.
    std::size_t want = std::clamp<std::size_t>(n - (have - inStart_), 16384, 1 << 20);
    // With an empty buffer, a need of 2 bytes asks for 16384, and a frame announced as 1 GiB asks
    // for 1 MiB per round.
    in_.resize(have + want);
    // The read deadline set ahead may move while this waits: it is looked at again.
    const Clock::time_point limit = std::min(deadline, load(readAhead_));
    // When this holds, the wait is cut into DeadlineLook slices; otherwise one call waits up to
    // the whole limit.
    const bool moves = readAhead_.load() != NoDeadline.time_since_epoch().count() || side_ == WebSocketSide::Client;
    const Clock::time_point wait = moves ? std::min(limit, Clock::now() + DeadlineLook) : limit;
    auto got = conn_->readSome(in_.data() + have, want, wait);
    // Trims the buffer back to what was received, or the zero filling would be parsed as frame
    // bytes.
    in_.resize(have + (got ? *got : 0));
    // Only the slice ran out, not the real limit, so the loop goes round and loads the deadline
    // again.
    if (!got && got.error().is(TimedOut) && wait < limit) continue;
    if (!got) return got.error();
    if (*got == 0) return Error("unexpected EOF", &ConnectionClosed);
  }
  return {};
}

Result<Message> WebSocket::fail(Error e) {
  readError_ = e;
  return e;
}

Result<Message> WebSocket::read(const tasks::Context& ctx) {
  if (readError_) return *readError_;
  // Returned without fail(): no bytes were touched, so a later read with a live context can go on.
  if (auto e = ctx.err()) return *e;
  CancelGuard guard(ctx, conn_.get());
  auto deadline = deadlineOf(ctx);
  Message msg;
  // Message state is local because fragments are joined within one call; a failure midway drops
  // the part and ends reading for good.
  bool inMessage = false;
  auto protocolError = [&](std::string why, std::uint16_t code = 1002) {
    (void)writeClose(code, "", tasks::Context().withTimeout(ControlWait));
    return fail(Error("websocket: " + why, &ProtocolError));
  };
  for (;;) {
    if (auto s = need(2, deadline); !s) return fail(s.error());
    auto b0 = static_cast<unsigned char>(in_[inStart_]);
    auto b1 = static_cast<unsigned char>(in_[inStart_ + 1]);
    bool fin = b0 & 0x80;
    int opcode = b0 & 0x0f;
    std::uint64_t len = b1 & 0x7f;
    const bool masked = b1 & 0x80;
    // Bytes 0x81 0x85 are a final text frame, masked, 5 bytes long, with a header of 2 + 0 + 4 =
    // 6. A length field of 126 makes it 8, and 127 makes it 14.
    std::size_t headerLen = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (b0 & 0x70) return protocolError("unexpected reserved bits");
    if (side_ == WebSocketSide::Server && !masked) return protocolError("frame from the client is not masked");
    if (side_ == WebSocketSide::Client && masked) return protocolError("frame from the server is masked");
    if (auto s = need(headerLen, deadline); !s) return fail(s.error());
    // Taken after need(), which may have moved the buffer.
    const auto* h = reinterpret_cast<const unsigned char*>(in_.data() + inStart_);
    if (len == 126) {
      len = (std::uint64_t(h[2]) << 8) | h[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
      if (len >> 63) return protocolError("frame length too large");
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    // The key is the last four header bytes. It is copied because the need() for the payload can
    // move the buffer.
    if (masked) std::memcpy(mask, h + headerLen - 4, 4);
    bool control = opcode >= 8;
    if (control) {
      if (opcode != OpClose && opcode != OpPing && opcode != OpPong) return protocolError("unknown opcode");
      // Control frames may arrive between the fragments of a message, so they leave inMessage and
      // msg alone.
      if (!fin || len > 125) return protocolError("invalid control frame");
    } else if (opcode == OpContinuation) {
      if (!inMessage) return protocolError("continuation after final message frame");
    } else if (opcode == OpText || opcode == OpBinary) {
      if (inMessage) return protocolError("message start before final message frame");
      // Only the first frame names the type; continuation frames inherit it.
      msg.type = opcode == OpText ? MessageType::Text : MessageType::Binary;
      inMessage = true;
    } else {
      return protocolError("unknown opcode");
    }
    // Tested before the payload is fetched and over all fragments: with a limit of 1000 and 800
    // bytes held, a frame of 300 is refused unread.
    if (!control && readLimit_ > 0 && msg.data.size() + len > readLimit_) {
      (void)writeClose(1009, "", tasks::Context().withTimeout(ControlWait));
      return fail(Error("websocket: read limit exceeded", &ReadLimitExceeded));
    }
    inStart_ += headerLen;
    if (auto s = need(std::size_t(len), deadline); !s) return fail(s.error());
    char* payload = in_.data() + inStart_;
    if (masked)
      for (std::size_t i = 0; i < len; ++i) payload[i] = char(payload[i] ^ mask[i & 3]);
    // A view into in_, valid until the next need(); a pong handler must copy what it wants to
    // keep.
    std::string_view body(payload, std::size_t(len));
    inStart_ += std::size_t(len);

    if (opcode == OpPing) {
      (void)writeFrame(OpPong, body, Clock::now() + ControlWait);
      continue;
    }
    if (opcode == OpPong) {
      if (onPong_) onPong_(body);
      continue;
    }
    if (opcode == OpClose) {
      // Stands for a close frame without a code and is not echoed: the answer then has an empty
      // payload.
      int code = 1005;
      std::string reason;
      if (body.size() == 1) return protocolError("invalid close frame");
      if (body.size() >= 2) {
        // Big-endian: bytes 0x03 0xE8 give 1000.
        code = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
        if (!validReceivedCloseCode(code)) return protocolError("invalid close code");
        reason = std::string(body.substr(2));
        if (!text::ValidUtf8(reason)) return protocolError("invalid UTF-8 in close reason", 1007);
      }
      closeCode_ = code;
      closeReason_ = reason;
      // Answer with the same code, as the closing handshake asks.
      std::string echo;
      if (code != 1005) {
        echo.push_back(char(code >> 8));
        echo.push_back(char(code & 0xff));
      }
      (void)writeFrame(OpClose, echo, Clock::now() + ControlWait);
      std::string text = "websocket: close " + std::to_string(code);
      if (!reason.empty()) text += ": " + reason;
      return fail(Error(text, &WebSocketClosed));
    }
    msg.data.append(body);
    if (fin) {
      // Checked on the whole message, as a character may be split between two fragments.
      if (msg.type == MessageType::Text && !text::ValidUtf8(msg.data)) {
        return protocolError("invalid UTF-8 in text message", 1007);
      }
      return msg;
    }
  }
}

// The caller's deadline covers both the wait for the lock and the write itself.
Status WebSocket::writeFrame(int opcode, std::string_view payload, Clock::time_point deadline) {
  std::unique_lock<std::timed_mutex> lock(writeMu_, std::defer_lock);
  if (deadline == NoDeadline) {
    lock.lock();
  } else if (!lock.try_lock_until(deadline)) {
    return Error("i/o timeout", &TimedOut);
  }
  // Tested under the lock, so no frame can slip in behind a close frame that another thread is
  // sending.
  if (closeSent_) return Error("websocket: close sent", &ConnectionClosed);
  deadline = std::min(deadline, load(writeAhead_));
  const bool mask = side_ == WebSocketSide::Client;
  const char maskBit = mask ? char(0x80) : char(0);
  out_.clear();
  // The final bit is set on each frame: outgoing messages are not fragmented.
  out_.push_back(char(0x80 | opcode));
  std::size_t n = payload.size();
  // The shortest length form is chosen: 300 bytes give 126, 0x01, 0x2C after the first byte, and
  // 65536 is the first size to use eight length bytes.
  if (n < 126) {
    out_.push_back(char(maskBit | char(n)));
  } else if (n <= 0xffff) {
    out_.push_back(char(maskBit | 126));
    out_.push_back(char(n >> 8));
    out_.push_back(char(n & 0xff));
  } else {
    out_.push_back(char(maskBit | 127));
    for (int i = 7; i >= 0; --i) out_.push_back(char((std::uint64_t(n) >> (8 * i)) & 0xff));
  }
  if (mask) {
    // A fresh key for every frame, as a client must send.
    const std::string key = crypto::RandomBytes(4);
    out_.append(key);
    const std::size_t at = out_.size();
    out_.append(payload);
    for (std::size_t i = 0; i < n; ++i) out_[at + i] = char(out_[at + i] ^ key[i & 3]);
  } else {
    out_.append(payload);
  }
  // Set before writing, so even a close frame that fails on the way blocks later frames.
  if (opcode == OpClose) closeSent_ = true;
  return conn_->writeAll(out_, deadline);
}

Status WebSocket::write(MessageType type, std::string_view data, const tasks::Context& ctx) {
  if (auto e = ctx.err()) return *e;
  CancelGuard guard(ctx, conn_.get());
  return writeFrame(type == MessageType::Text ? OpText : OpBinary, data, deadlineOf(ctx));
}

Status WebSocket::ping(std::string_view data, const tasks::Context& ctx) {
  if (data.size() > 125) return Error("websocket: invalid control frame");
  CancelGuard guard(ctx, conn_.get());
  return writeFrame(OpPing, data, deadlineOf(ctx));
}

Status WebSocket::writeClose(std::uint16_t code, std::string_view reason, const tasks::Context& ctx) {
  std::string payload;
  payload.push_back(char(code >> 8));
  payload.push_back(char(code & 0xff));
  // 123 bytes of reason and 2 of code fill the 125 a control frame may hold; the rest is cut off.
  payload.append(reason.substr(0, 123));
  return writeFrame(OpClose, payload, deadlineOf(ctx));
}

}  // namespace vorn::http
