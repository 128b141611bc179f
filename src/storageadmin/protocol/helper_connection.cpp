/*
 * Reads a client's request as the exact text it sent and leaves decoding to a second step, then
 * sends answers back as encoded bytes. Input is taken in chunks that may run past the request, so
 * reading also fills the leftover buffer.
 */
#include "storageadmin/protocol/helper_connection.hpp"

#include <unistd.h>

#include <cerrno>

#include "json/read.hpp"
#include "net/net.hpp"

namespace vorn::storageadmin {

vorn::Result<std::string> HelperConnection::readRequestText(size_t limit, std::chrono::milliseconds within) {
  const auto ctx = tasks::Context::background().withTimeout(within);
  // Everything read, so the request's own text can be cut out of it.
  std::string seen;
  json::ReadSome source = [&](char* buf, std::size_t n) -> vorn::Result<std::size_t> {
    // An interrupted read or one with no data yet goes back to waiting. The context is made once,
    // so retries do not extend the time allowed.
    for (;;) {
      if (auto ready = net::WaitReady(in_, net::Readable, ctx); !ready) {
        if (ctx.expired()) return Error("request not complete in time");
        return ready.error();
      }
      const ssize_t got = ::read(in_, buf, n);
      if (got >= 0) {
        seen.append(buf, static_cast<size_t>(got));
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR && errno != EAGAIN) return SystemError("read request", errno);
    }
  };
  auto value = json::ReadFirst(source, limit, &leftover_);
  if (!value) return value.error();
  if (!value->is_object()) return Error("request is not a JSON object");
  // `seen` ends with the bytes that came after the request: 120 bytes read with 20 left over leave
  // a text of 100.
  seen.resize(seen.size() - leftover_.size());
  return seen;
}

vorn::Result<Request> HelperConnection::readRequest() {
  auto text = readRequestText();
  if (!text) return text.error();
  return decodeRequest(*text);
}

Status HelperConnection::writeBytes(std::string_view data) {
  if (auto st = net::SendAll(out_, data, tasks::Context::background()); !st) return Wrap("write answer", st.error());
  return {};
}

Status HelperConnection::write(const Result& r) { return writeBytes(encodeResult(r)); }

}  // namespace vorn::storageadmin
