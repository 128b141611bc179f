#pragma once
// The answer side of one server exchange: status line and fields, the body held back while
// it is small, then Content-Length, chunked or close-delimited framing, all written in as
// few socket writes as the answer allows. Internal to the http library.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "http/headers.hpp"
#include "http/socket_transport.hpp"

namespace vorn::http::detail {

class AnswerFraming {
 public:
  // `onFailure` is asked to stop when the answer can no longer reach the client.
  AnswerFraming(SocketTransport& t, const std::atomic<bool>& shuttingDown, std::stop_source& onFailure)
      : t_(t), shuttingDown_(shuttingDown), onFailure_(onFailure) {}

  // A new answer: HTTP/1.0 or 1.1 (`version` 10 or 11), to a HEAD or not, on a connection
  // the client asked to keep.
  void begin(int version, bool isHead, bool keepAlive);

  Headers& header() { return h_; }
  int status() const { return status_; }
  void writeHeader(int code);
  Status write(std::string_view data);
  Status flush();
  // Completes the answer after the handler returned.
  Status finish();
  // "100 Continue", unless the final answer has started.
  Status sendContinue();
  // The answer was written by other means (a refusal): nothing more goes out.
  void markCommitted() { committed_ = true; }

  bool committed() const { return committed_; }
  bool failed() const { return failure_.has_value(); }
  // The connection ends after this answer.
  bool closeAfter() const { return closeAfter_; }
  void setCloseAfter() { closeAfter_ = true; }

  Clock::time_point writeDeadline() const { return Clock::time_point(Clock::duration(writeDeadline_.load())); }
  void setWriteDeadline(Clock::time_point t) { writeDeadline_.store(t.time_since_epoch().count()); }

 private:
  void startHead(std::string& out, int code) const;
  Status send(std::string_view data);
  Status sendParts(std::span<const std::string_view> parts);
  Status commit(bool final, std::string_view data = {});
  Status sendPieces(bool withHead, bool final, std::string_view data);

  SocketTransport& t_;
  const std::atomic<bool>& shuttingDown_;
  std::stop_source& onFailure_;

  int version_ = 11;
  Headers h_;
  int status_ = 0;
  bool bodyAllowed_ = true;
  bool isHead_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool keepAlive10_ = false;
  bool hasDate_ = false;
  std::optional<Error> failure_;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string head_, body_, chunkHead_;
  std::atomic<Clock::rep> writeDeadline_{NoDeadline.time_since_epoch().count()};
};

}  // namespace vorn::http::detail
