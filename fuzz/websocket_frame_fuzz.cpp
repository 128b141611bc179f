// Any bytes from a client after the WebSocket handshake: reading never crashes, every
// message stays under the read limit, text messages are valid UTF-8, and the reader stops
// at the first broken frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "http/websocket.hpp"
#include "text/utf8.hpp"

namespace {

constexpr std::size_t ReadLimit = 1024;

// The client's bytes as a stream; what the server writes back is dropped.
class Bytes final : public vorn::http::Connection {
 public:
  explicit Bytes(std::string_view in) : Connection("fuzz"), in_(in) {}
  vorn::Result<std::size_t> readSome(char* buf, std::size_t n, vorn::http::Clock::time_point) override {
    std::size_t k = std::min(n, in_.size());
    std::memcpy(buf, in_.data(), k);
    in_.remove_prefix(k);
    return k;
  }
  vorn::Status writeAll(std::string_view, vorn::http::Clock::time_point) override { return {}; }
  void closeWrite() override {}
  void shutdown() override {}
  bool tls() const override { return false; }

 private:
  std::string_view in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vorn::http::WebSocket ws(std::make_unique<Bytes>(in), ReadLimit);
  for (;;) {
    auto m = ws.read();
    if (!m) {
      // A failed read stays failed.
      if (ws.read().ok()) std::abort();
      break;
    }
    if (m->data.size() > ReadLimit) std::abort();
    if (m->type == vorn::http::MessageType::Text && !vorn::text::ValidUtf8(m->data)) std::abort();
  }
  return 0;
}
