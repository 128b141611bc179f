#pragma once
// A byte stream to one client (plain TCP, TLS or a Unix socket) with deadlines, as a handler
// receives it after taking over the connection (WebSocket upgrades). One reader and one
// writer may use it from different threads at once; shutdown() may come from anywhere.
#include <cstddef>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "tasks/context.hpp"

namespace vorn::http {

using Clock = tasks::Clock;
// "No deadline".
inline constexpr Clock::time_point NoDeadline = Clock::time_point::max();

extern const ErrorKind TimedOut;          // "i/o timeout"
extern const ErrorKind ConnectionClosed;  // "use of closed network connection"

class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads at least one byte; 0 at the end of the stream. Bytes the server had read ahead
  // of the handler come first. Fails with TimedOut at the deadline.
  virtual Result<std::size_t> readSome(char* buf, std::size_t n, Clock::time_point deadline) = 0;
  // Writes all of `data` or fails (TimedOut at the deadline).
  virtual Status writeAll(std::string_view data, Clock::time_point deadline) = 0;
  // Ends the sending direction (the peer reads end of stream).
  virtual void closeWrite() = 0;
  // Ends both directions at once and wakes blocked reads and writes; safe to repeat and to
  // call from any thread. The descriptor itself is closed by the destructor.
  virtual void shutdown() = 0;

  virtual bool tls() const = 0;
  const std::string& remoteAddr() const { return remoteAddr_; }

 protected:
  explicit Connection(std::string remoteAddr) : remoteAddr_(std::move(remoteAddr)) {}

 private:
  std::string remoteAddr_;
};

}  // namespace vorn::http
