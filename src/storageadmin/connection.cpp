/*
 * Reads one JSON object from a descriptor within a size and time limit, and writes encoded answers
 * back. ValueScan finds where the object ends as bytes arrive, and decodeRequest then interprets
 * the text. Bytes after the object are kept in leftover_.
 */
#include "storageadmin/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::storageadmin {

// Expects the whole text so far on each call and resumes at pos. Returns the length up to the
// closing bracket, or 0 while incomplete: {"a":"}"} gives 9, because the brace inside the string
// is not counted. Bracket kinds are not matched against each other.
size_t ValueScan::feed(std::string_view text) {
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (!started) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      started = true;
      if (c != '{') {
        notObject = true;
        return 0;
      }
      depth = 1;
      continue;
    }
    if (inString) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return ++pos;
    }
  }
  return 0;
}

vorn::Result<std::string> Connection::readRequestText(size_t limit, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string buf;
  ValueScan scan;
  char chunk[16384];
  for (;;) {
    // Scanned before the size check, so an object that ends exactly at the limit is accepted.
    if (size_t end = scan.feed(buf); end != 0) {
      leftover_ = buf.substr(end);
      buf.resize(end);
      return buf;
    }
    if (scan.notObject) return Error("request is not a JSON object");
    if (buf.size() >= limit) return Error("request exceeds the size limit");
    // Rounded up, so a remaining fraction of a millisecond still gets a wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("request not complete in time");
    pollfd p{in_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) return systemError("wait for request", errno);
    if (ready <= 0) continue;
    // Keeps the buffer within the limit: with a limit of 20000 and 16384 bytes held, at most 3616
    // are requested.
    const size_t want = std::min(sizeof chunk, limit - buf.size());
    const ssize_t n = ::read(in_, chunk, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return systemError("read request", errno);
    }
    if (n == 0) return Error("request ended before its JSON value was complete");
    buf.append(chunk, static_cast<size_t>(n));
  }
}

vorn::Result<Request> Connection::readRequest() {
  auto text = readRequestText();
  if (!text) return text.error();
  return decodeRequest(*text);
}

Status Connection::writeBytes(std::string_view data) {
  bool socket = true;
  while (!data.empty()) {
    ssize_t n;
    if (socket) {
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A descriptor that is no
      // socket switches to write for the remaining data.
      n = ::send(out_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::write(out_, data.data(), data.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write answer", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status Connection::write(const Result& r) { return writeBytes(encodeResult(r)); }

}  // namespace vorn::storageadmin
