#pragma once
// RTSP replies as cameras send them: the status line, the header block and a body whose
// length is given, read through one buffer with a cap on everything read from the peer.
// Every check of a camera's RTSP answer reads it here.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"

namespace vorn::discovery {

// The status of a line "RTSP/<version> <status> ...": at least two white-space separated
// fields, the first beginning "RTSP/", the second a decimal integer from 100 to 599.
std::optional<int> RtspStatus(std::string_view line);

// The stricter reading of a reply line: "RTSP/1.0" or "RTSP/2.0" exactly, then exactly
// three digits from 100 to 599.
struct RtspLineCheck {
  enum Verdict { NotRtsp, InvalidStatus, Ok } verdict = NotRtsp;
  int status = 0;
};
RtspLineCheck CheckRtspLine(std::string_view line);

struct RtspReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // Every value of the header `name` (any letter case), in order.
  std::vector<std::string> values(std::string_view name) const;
  // The first value, or "".
  std::string value(std::string_view name) const;
};

// Reads replies from one connection. The cap counts every byte taken from the source; at
// the cap the source counts as ended. Several replies on one connection share buffer and cap.
class RtspReplyReader {
 public:
  // Fills up to n bytes and returns how many, 0 at the end.
  using ReadSome = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

  static constexpr std::size_t MaxBody = 16000;

  RtspReplyReader(ReadSome read, std::size_t totalLimit, std::size_t bufferSize = 4096,
                  std::size_t maxBody = MaxBody);

  // A status line, header lines up to the empty line, and a body when Content-Length is
  // 1 to the body limit (otherwise none is read). Fails on a malformed or incomplete reply.
  Result<RtspReply> next();

  // One line without its "\n" (and a "\r" before it); a last line without "\n" counts.
  Result<std::string> line();

 private:
  Result<std::size_t> fill();
  Status exact(std::size_t n, std::string& out);

  ReadSome read_;
  std::size_t left_;
  std::size_t bufferSize_;
  std::size_t maxBody_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace vorn::discovery
