#pragma once
// What a handler writes its answer to. Headers are fixed when the status is written; the
// first write without a status writes 200. A body that fits the buffer gets a Content-Length,
// a longer one (or a flushed one) is sent chunked unless the handler set Content-Length.
#include <chrono>
#include <memory>
#include <string_view>

#include "errors/error.hpp"
#include "http/connection.hpp"
#include "http/headers.hpp"

namespace vorn::http {

extern const ErrorKind BodyNotAllowed;      // "http: request method or response status code does not allow body"
extern const ErrorKind ContentLengthExceeded;  // "http: wrote more than the declared Content-Length"
extern const ErrorKind Hijacked;            // "http: connection has been hijacked"

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The headers of the answer; changes after writeHeader() have no effect.
  virtual Headers& header() = 0;
  // Writes the status line and headers (once; later calls are ignored).
  virtual void writeHeader(int status) = 0;
  // Appends body bytes; fails once the client is gone or the write deadline has passed.
  virtual Status write(std::string_view data) = 0;
  // Sends what is buffered now (event streams).
  virtual Status flush() = 0;
  // Moves this connection's write deadline to now + d (also past the server's write time-out).
  virtual Status extendWriteDeadline(std::chrono::nanoseconds d) = 0;
  // Moves this connection's read deadline to now + d (long uploads).
  virtual Status extendReadDeadline(std::chrono::nanoseconds d) = 0;
  // Hands the raw connection to the caller (WebSocket upgrade). Nothing has been written
  // to it; the server forgets it. Fails once the status has been written.
  virtual Result<std::unique_ptr<Connection>> takeOver() = 0;

  // The status written so far (0 before writeHeader or the first write).
  virtual int status() const = 0;
  bool headerWritten() const { return status() != 0; }
};

}  // namespace vorn::http
