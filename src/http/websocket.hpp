#pragma once
// The server side of WebSocket connections: upgrade from a handler, whole messages in and
// out, ping answered with pong, a read size limit, close with a code. One thread may read
// while another writes; close() may come from any thread and more than once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "http/connection.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "tasks/context.hpp"

namespace vorn::http {

extern const ErrorKind WebSocketClosed;    // the peer sent a close frame (closeCode() tells which)
extern const ErrorKind ReadLimitExceeded;  // "websocket: read limit exceeded"
extern const ErrorKind ProtocolError;      // a frame that breaks the protocol

enum class MessageType { Text = 1, Binary = 2 };

struct Message {
  MessageType type = MessageType::Binary;
  std::string data;
};

struct UpgradeOptions {
  // Limit on writing the handshake answer; zero: no limit.
  std::chrono::nanoseconds handshakeTimeout{0};
  // Accepts the request's origin; empty: OriginAbsentOrSameHost().
  std::function<bool(const Request&)> checkOrigin;
  // Largest incoming message; zero means no limit.
  std::size_t readLimit = 0;
};

// True for a GET carrying "Connection: upgrade" and "Upgrade: websocket".
bool IsWebSocketUpgrade(const Request& r);
// No Origin header, or an Origin whose host (and port) equals Host, ignoring letter case.
bool OriginAbsentOrSameHost(const Request& r);

class WebSocket;

// Answers the handshake and takes the connection over. On failure the answer (400, 403,
// 405 or 426 as plain text) has been written and the error says why.
Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r,
                                           const UpgradeOptions& options = {});

// Which end of the connection this is: a client masks what it sends and takes only
// unmasked frames, a server the other way round.
enum class WebSocketSide { Server, Client };

// One frame codec for both ends, over any Connection.
class WebSocket {
 public:
  // `readAhead`: bytes of the peer that arrived with the handshake.
  WebSocket(std::unique_ptr<Connection> conn, std::size_t readLimit, WebSocketSide side = WebSocketSide::Server,
            std::string readAhead = {});
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  void setReadLimit(std::size_t limit) { readLimit_ = limit; }
  // Deadlines for every read and write from now on, on top of each call's context; a read
  // that waits sees a new read deadline within a moment.
  void setReadDeadline(Clock::time_point at) { readAhead_.store(at.time_since_epoch().count()); }
  void setWriteDeadline(Clock::time_point at) { writeAhead_.store(at.time_since_epoch().count()); }
  // Called by read() for every pong, on the reading thread. Set before the first read.
  void setPongHandler(std::function<void(std::string_view)> f) { onPong_ = std::move(f); }

  // The next whole message. Pings are answered and pongs skipped on the way. The context's
  // deadline bounds the wait; its cancellation closes the connection. A close frame from the
  // peer is answered and reported as WebSocketClosed; a message over the limit sends close
  // 1009 and fails with ReadLimitExceeded.
  Result<Message> read(const tasks::Context& ctx = tasks::Context());
  // One message as one frame, within the context's deadline.
  Status write(MessageType type, std::string_view data, const tasks::Context& ctx = tasks::Context());
  Status ping(std::string_view data, const tasks::Context& ctx);
  // Sends a close frame with `code` and `reason` (the connection stays open until close()).
  Status writeClose(std::uint16_t code, std::string_view reason, const tasks::Context& ctx);
  // Ends the connection, waking any blocked read or write.
  void close();

  // The code of the peer's close frame (1005 when it carried none), 0 before one came.
  int closeCode() const { return closeCode_; }
  const std::string& closeReason() const { return closeReason_; }
  const std::string& remoteAddr() const;

 private:
  Status writeFrame(int opcode, std::string_view payload, Clock::time_point deadline);
  Status need(std::size_t n, Clock::time_point deadline);
  Result<Message> fail(Error e);
  static Clock::time_point load(const std::atomic<Clock::rep>& at) { return Clock::time_point(Clock::duration(at.load())); }

  std::unique_ptr<Connection> conn_;
  std::size_t readLimit_;
  WebSocketSide side_;
  std::atomic<Clock::rep> readAhead_{NoDeadline.time_since_epoch().count()};
  std::atomic<Clock::rep> writeAhead_{NoDeadline.time_since_epoch().count()};
  std::function<void(std::string_view)> onPong_;
  // Reading side (one reader at a time).
  std::string in_;
  std::size_t inStart_ = 0;
  int closeCode_ = 0;
  std::string closeReason_;
  std::optional<Error> readError_;
  // Writing side.
  std::timed_mutex writeMu_;
  std::string out_;
  bool closeSent_ = false;
};

namespace detail {
// The Sec-WebSocket-Accept value answering a Sec-WebSocket-Key.
std::string webSocketAcceptKey(std::string_view key);
}  // namespace detail

}  // namespace vorn::http
