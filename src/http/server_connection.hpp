#pragma once
// One accepted connection of the server: reads requests, runs the handler, writes answers,
// keeps the connection alive between requests. Internal to the http library.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <stop_token>
#include <string>

#include "http/handler.hpp"
#include "http/server.hpp"
#include "http/socket_transport.hpp"

namespace vorn::http::detail {

class PeerWatch;

// At most one line per interval; the lines held back in between are counted in the next.
class LogLimiter {
 public:
  explicit LogLimiter(Clock::duration every) : every_(every) {}
  // True when a line may go out now; `held` is then how many were held back before it.
  bool admit(std::uint64_t& held);

 private:
  std::mutex mu_;
  Clock::duration every_;
  Clock::time_point last_{};
  std::uint64_t held_ = 0;
};

struct ServerContext {
  const Handler* handler;
  const ServerOptions* options;
  PeerWatch* watch;
  const std::atomic<bool>* shuttingDown;
  std::atomic<std::size_t>* largestBuffer = nullptr;  // the largest read buffer any connection held
  LogLimiter* handshakeLog = nullptr;                 // failed TLS handshakes
  // Called once per connection when it stops being unfinished (its first request's headers
  // are in, or it ended without one), with its peer key.
  std::function<void(const std::string&)> finished;
};

class ServerConnection {
 public:
  ServerConnection(std::shared_ptr<SocketTransport> transport, const ServerContext& server, std::uint64_t id,
                   std::string peer = {}, Clock::time_point accepted = Clock::now());
  ~ServerConnection();

  // Serves requests until the connection ends.
  void serve();

  // From other threads (shutdown).
  // Waiting between requests of a kept-alive connection, and not being ended already.
  bool idle() const { return idle_.load() && !killed_.load(); }
  // When the current wait between requests began.
  Clock::time_point idleSince() const { return Clock::time_point(Clock::duration(idleSince_.load())); }
  // Not yet past its handshake and first request headers, and not being ended already.
  bool unfinished() const { return unfinished_.load() && !killed_.load(); }
  Clock::time_point acceptedAt() const { return accepted_; }
  // Marks the connection finished (once); the peer key given at construction goes to the
  // server's `finished`.
  void markFinished();
  void kill();             // ends the connection now
  void cancelRequest();    // fires the running request's stop token

  class Exchange;

 private:
  std::shared_ptr<SocketTransport> transport_;
  ServerContext server_;
  std::uint64_t id_;
  std::atomic<bool> idle_{false};
  std::atomic<bool> killed_{false};
  std::atomic<Clock::rep> idleSince_{0};
  std::atomic<bool> unfinished_{true};
  std::string peer_;
  Clock::time_point accepted_;
  std::mutex stopMu_;
  std::stop_source stop_;
  std::unique_ptr<Exchange> exchange_;
};

}  // namespace vorn::http::detail
