#pragma once
// Outgoing WebSocket connections (ws:// and wss://): one whole message per read, one
// writer at a time, deadlines per call or set ahead, and a close that any thread may call,
// as often as it likes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "http/client.hpp"
#include "tasks/context.hpp"

namespace vorn::http {

extern const ErrorKind WebSocketRefused;    // the server answered the upgrade with another status
extern const ErrorKind WebSocketClosed;     // the peer closed (closeCode() tells how) or close() was called
extern const ErrorKind MessageTooLarge;     // an incoming message passed the read limit
// Connection and TLS failures reuse ConnectFailed, TlsFailed and TransferFailed;
// deadlines and stops carry tasks::DeadlineExceeded and tasks::Canceled.

enum class MessageType { Text, Binary };

struct WebSocketMessage {
  MessageType type = MessageType::Binary;
  std::string data;
};

struct WebSocketOptions {
  // Extra request fields of the handshake (Origin, Authorization, ...).
  HeaderList headers;
  // Limit of the handshake on top of the context's deadline; zero: the context alone.
  std::chrono::milliseconds handshakeTimeout{0};
  // Most bytes of one incoming message.
  std::size_t readLimit = 16 * 1024 * 1024;
  // As for the HTTP client: a CA file for wss://, or no checks at all in tests only.
  std::string caFile;
  bool insecureSkipVerifyForTests = false;
};

// The server's answer to the upgrade request, also when it refused.
struct HandshakeAnswer {
  int status = 0;
  HeaderList headers;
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
  // deadline or a stop leaves the connection unusable (it is aborted).
  Result<WebSocketMessage> read(const tasks::Context& ctx);
  // Sends one message as a single frame. Writers queue behind each other.
  Status write(const tasks::Context& ctx, MessageType type, std::string_view data);
  Status writeText(const tasks::Context& ctx, std::string_view data) { return write(ctx, MessageType::Text, data); }
  Status writeBinary(const tasks::Context& ctx, std::string_view data) { return write(ctx, MessageType::Binary, data); }
  Status ping(const tasks::Context& ctx, std::string_view payload = {});

  // Deadlines that apply to reads and writes from now on, including one already waiting;
  // nullopt removes them.
  void setReadDeadline(std::optional<tasks::Clock::time_point> at);
  void setWriteDeadline(std::optional<tasks::Clock::time_point> at);
  // Called on the connection's own thread for every pong received; keep it short (moving
  // the read deadline is the usual work).
  void onPong(std::function<void(std::string_view payload)> handler);

  // Sends a close frame with the code and waits (bounded by the context) for the peer's;
  // then the connection is gone. A second call, or one after abort(), does nothing.
  Status close(const tasks::Context& ctx, std::uint16_t code = 1000, std::string_view reason = {});
  // Drops the network connection at once: waiting reads and writes end with an error.
  void abort();

  // The code and reason of the peer's close frame once a read has seen it.
  std::optional<std::uint16_t> closeCode() const;
  std::string closeReason() const;

  struct Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::http
