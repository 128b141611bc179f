// Any binary message from the relay: a frame is read only at 21 to 65,556 bytes, its
// session text is canonical and parses back to the same bytes, and its header rewritten
// from what was read gives the message's first 20 bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/remote/relay_wire.hpp"

namespace b = vorn::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  auto frame = b::ReadRelayFrame(message);
  const bool fits = size > b::RelayHeaderBytes && size <= b::RelayMaxMessage;
  if (frame.has_value() != fits) std::abort();
  if (!frame) return 0;
  auto id = b::ParseSessionId(frame->session);
  if (!id || b::SessionIdText(*id) != frame->session) std::abort();
  std::string header(b::RelayHeaderBytes, '\0');
  b::WriteRelayHeader(header.data(), *id, frame->stream);
  if (header != message.substr(0, b::RelayHeaderBytes)) std::abort();
  if (frame->payload.size() != size - b::RelayHeaderBytes) std::abort();
  return 0;
}
