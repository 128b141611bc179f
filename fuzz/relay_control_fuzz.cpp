// Any text message from the relay: the control reader refuses it or gives a record whose
// session id, when it is a UUID, is in canonical form, and which writes back as JSON the
// reader takes again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/remote/relay_wire.hpp"

namespace b = vorn::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = b::ReadRemoteControl(text);
  if (!c) return 0;
  if (size > b::RelayMaxMessage) std::abort();
  if (auto id = b::ParseSessionId(c->sessionId); id && b::SessionIdText(*id) != c->sessionId) std::abort();
  auto again = b::ReadRemoteControl(c->toJson().text());
  if (!again || again->type != c->type || again->sessionId != c->sessionId || again->streamId != c->streamId ||
      again->deviceId != c->deviceId)
    std::abort();
  return 0;
}
