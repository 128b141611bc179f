#pragma once
// Server-sent events: the event-stream headers, then one flush per event or comment.
#include <chrono>
#include <string_view>

#include "errors/error.hpp"
#include "http/response.hpp"

namespace vorn::http {

class EventStream {
 public:
  // Sets Content-Type "text/event-stream" and Cache-Control (nothing is written yet).
  explicit EventStream(ResponseWriter& w, std::string_view cacheControl = "no-cache");

  // When set, every write first moves the write deadline to now + d.
  void setWriteTimeout(std::chrono::nanoseconds d) { writeTimeout_ = d; }

  // ": text" and a blank line, flushed.
  Status comment(std::string_view text);
  // Optional "event: name", one "data: " line per line of `data`, a blank line; flushed.
  Status send(std::string_view data, std::string_view event = {});

 private:
  Status emit(std::string_view text);
  ResponseWriter& w_;
  std::chrono::nanoseconds writeTimeout_{0};
};

}  // namespace vorn::http
