#pragma once
// One accepted connection of the server: reads requests, runs the handler, writes answers,
// keeps the connection alive between requests. Internal to the http library.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "http/handler.hpp"
#include "http/server.hpp"
#include "http/socket_transport.hpp"

namespace vorn::http::detail {

class PeerWatch;

struct ServerContext {
  const Handler* handler;
  const ServerOptions* options;
  PeerWatch* watch;
  const std::atomic<bool>* shuttingDown;
};

class ServerConnection {
 public:
  ServerConnection(std::shared_ptr<SocketTransport> transport, const ServerContext& server, std::uint64_t id);
  ~ServerConnection();

  // Serves requests until the connection ends.
  void serve();

  // From other threads (shutdown).
  // Waiting between requests of a kept-alive connection, and not being ended already.
  bool idle() const { return idle_.load() && !killed_.load(); }
  // When the current wait between requests began.
  Clock::time_point idleSince() const { return Clock::time_point(Clock::duration(idleSince_.load())); }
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
  std::mutex stopMu_;
  std::stop_source stop_;
  std::unique_ptr<Exchange> exchange_;
};

}  // namespace vorn::http::detail
