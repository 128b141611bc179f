#pragma once
// The relay connection's messages: binary frames (16 bytes of session UUID, a big-endian
// stream id, then payload) and the JSON control messages, read from whatever the relay
// sends and written for it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"

namespace vorn::backend {

inline constexpr std::size_t RelayHeaderBytes = 20;
inline constexpr std::size_t RelayMaxPayload = 65536;
// Also the read limit of the relay connection, for text messages too.
inline constexpr std::size_t RelayMaxMessage = RelayHeaderBytes + RelayMaxPayload;

using SessionBytes = std::array<std::uint8_t, 16>;

// A UUID in its 8-4-4-4-12 hexadecimal text form (either letter case).
std::optional<SessionBytes> ParseSessionId(std::string_view text);
// The canonical text: 36 characters, lower-case hexadecimal with hyphens.
std::string SessionIdText(const SessionBytes& id);
// "<session id>/<stream id in decimal>".
std::string RelayFlowKey(std::string_view session, std::uint32_t stream);

struct RelayFrame {
  std::string session;  // canonical text
  std::uint32_t stream = 0;
  std::string_view payload;  // a view into the message
};
// Nothing for a message outside 21..65,556 bytes.
std::optional<RelayFrame> ReadRelayFrame(std::string_view message);
// Fills the 20 header bytes at `out`.
void WriteRelayHeader(char* out, const SessionBytes& session, std::uint32_t stream);

// One control message; keys in this order.
struct remoteControl {
  std::string type;
  std::string sessionId;
  std::uint32_t streamId = 0;
  std::string deviceId;

  json::Object toJson() const {
    return json::Object()
        .always("type", type)
        .whenNotEmpty("sessionId", sessionId)
        .whenNotEmpty("streamId", streamId)
        .whenNotEmpty("deviceId", deviceId);
  }
  void fromJson(json::Fields& f) {
    f.get("type", type).get("sessionId", sessionId).get("streamId", streamId).get("deviceId", deviceId);
  }
};

// A text message of the relay: one JSON object of at most RelayMaxMessage bytes, with a
// session id that parses as a UUID turned into its canonical text.
Result<remoteControl> ReadRemoteControl(std::string_view text);

}  // namespace vorn::backend
