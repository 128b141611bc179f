#pragma once
// Outgoing WebSocket connections (ws:// and wss://): one whole message per read, one
// writer at a time, deadlines per call or set ahead, and a close that any thread may call,
// as often as it likes. Frames go through the same codec as the server's (websocket.hpp),
// over the http library's own socket and TLS transports.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "http/client.hpp"
#include "http/headers.hpp"
#include "http/websocket.hpp"
#include "tasks/context.hpp"

namespace vorn::http {

extern const ErrorKind WebSocketRefused;  // the server answered the upgrade with another status
// Shared with the server side (websocket.hpp): MessageType, Message, WebSocketClosed (the
// peer closed, or this side did) and ReadLimitExceeded (an incoming message passed the
// limit). Connection and TLS failures reuse the client's ConnectFailed, TlsFailed and
// TransferFailed; deadlines and stops carry tasks::DeadlineExceeded and tasks::Canceled.

struct WebSocketOptions {
  // Extra request fields of the handshake (Origin, Authorization, ...).
  Headers headers;
  // Limit of the handshake on top of the context's deadline; zero: the context alone.
  std::chrono::milliseconds handshakeTimeout{0};
  // Most bytes of one incoming message.
  std::size_t readLimit = 16 * 1024 * 1024;
  // As for the HTTP client: a CA file for wss://, or no checks at all in tests only.
  std::string caFile;
  bool insecureSkipVerifyForTests = false;
  // As ClientOptions::connectTo: "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries send the
  // connection elsewhere while the URL, Host and TLS name stay as written. A test seam.
  std::vector<std::string> connectTo;
};

// The server's answer to the upgrade request, also when it refused.
struct HandshakeAnswer {
  int status = 0;
  Headers headers;
  std::string body;
};

class WebSocketClient {
 public:
  // Connects and upgrades. `answer`, when given, receives the server's answer (status 101
  // on success). The context bounds the handshake only.
  static Result<std::unique_ptr<WebSocketClient>> Connect(const tasks::Context& ctx, std::string_view url,
                                                          const WebSocketOptions& options = {},
                                                          HandshakeAnswer* answer = nullptr);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Reads one whole message; pings are answered and pongs reported on the way. Ends at
  // the context's deadline, the read deadline, a stop, the peer's close or an error; a
  // deadline or a stop leaves the connection unusable (it is dropped).
  Result<Message> read(const tasks::Context& ctx = tasks::Context());
  // Sends one message as a single frame. Writers queue behind each other.
  Status write(MessageType type, std::string_view data, const tasks::Context& ctx = tasks::Context());
  Status ping(std::string_view payload, const tasks::Context& ctx = tasks::Context());

  // Deadlines that apply to reads and writes from now on, including one already waiting;
  // nullopt removes them.
  void setReadDeadline(std::optional<tasks::Clock::time_point> at);
  void setWriteDeadline(std::optional<tasks::Clock::time_point> at);
  // Called on the connection's own thread for every pong received; keep it short (moving
  // the read deadline is the usual work).
  void onPong(std::function<void(std::string_view payload)> handler);

  // The closing handshake: sends a close frame with the code and waits, within the
  // context, for the peer's; then the connection is dropped. Does nothing once the
  // connection is closing or gone, so it is safe to call twice.
  Status closeGracefully(std::uint16_t code, std::string_view reason, const tasks::Context& ctx);
  // Drops the network connection at once from any thread: waiting reads and writes end
  // with WebSocketClosed. Safe to repeat.
  void close();

  // The code of the peer's close frame (1005 when it carried none), 0 before one came.
  int closeCode() const;
  std::string closeReason() const;

  struct Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::http
