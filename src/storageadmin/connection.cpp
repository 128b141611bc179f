#include "storageadmin/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "json/read.hpp"

namespace vorn::storageadmin {

vorn::Result<std::string> Connection::readRequestText() {
  // Everything read, so the request's own text can be cut out of it.
  std::string seen;
  json::ReadSome source = [&](char* buf, std::size_t n) -> vorn::Result<std::size_t> {
    for (;;) {
      const ssize_t got = ::read(in_, buf, n);
      if (got >= 0) {
        seen.append(buf, static_cast<size_t>(got));
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) return systemError("read request", errno);
    }
  };
  auto value = json::readFirst(source, limit_, &leftover_);
  if (!value) return value.error();
  if (!value->is_object()) return Error("request is not a JSON object");
  seen.resize(seen.size() - leftover_.size());
  return seen;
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
