#pragma once
// The helper's side of one client connection: reads the one request (stopping right after
// its first JSON value, so a client that does not half-close is still answered) and writes
// answers. Bytes that arrived after the request are kept for actions that stream.
#include <chrono>
#include <string>

#include "errors/error.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::storageadmin {

// Every client writes its whole request at once, so a few seconds are plenty.
inline constexpr std::chrono::milliseconds RequestReadTime{5000};

class HelperConnection {
 public:
  HelperConnection(int in, int out, size_t limit = MaxRequestBytes, std::chrono::milliseconds within = RequestReadTime)
      : in_(in), out_(out), limit_(limit), within_(within) {}

  // The text of the first JSON value within the limit and the read time; an error when it
  // is cut off, over the limit, late or not an object.
  vorn::Result<std::string> readRequestText() { return readRequestText(limit_, within_); }
  vorn::Result<std::string> readRequestText(size_t limit, std::chrono::milliseconds within);
  // readRequestText decoded as a Request.
  vorn::Result<Request> readRequest();

  // Writes one answer; a client that left only makes this fail.
  Status write(const Result& r);
  Status writeBytes(std::string_view data);

  int in() const { return in_; }
  int out() const { return out_; }
  // Bytes read past the request.
  std::string& leftover() { return leftover_; }

 private:
  int in_;
  int out_;
  size_t limit_;
  std::chrono::milliseconds within_;
  std::string leftover_;
};

}  // namespace vorn::storageadmin
