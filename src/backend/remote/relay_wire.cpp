/*
 * Converts the relay's binary frames and JSON control messages to and from the values the agent
 * works with. A valid session id ends up in the same lower-case text from either kind of message,
 * so the flow key built from a frame equals the one built from a control message.
 */
#include "backend/remote/relay_wire.hpp"

#include "json/read.hpp"

namespace vorn::backend {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<SessionBytes> ParseSessionId(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  SessionBytes out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // The groups between the hyphens have even lengths, so a pair never spans a hyphen position
    // and i + 1 is at most 35.
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string SessionIdText(const SessionBytes& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += digits[id[i] >> 4];
    s += digits[id[i] & 15];
  }
  return s;
}

std::string RelayFlowKey(std::string_view session, std::uint32_t stream) {
  return std::string(session) + "/" + std::to_string(stream);
}

std::optional<RelayFrame> ReadRelayFrame(std::string_view message) {
  if (message.size() <= RelayHeaderBytes || message.size() > RelayMaxMessage) return std::nullopt;
  SessionBytes id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(message[i]);
  std::uint32_t stream = 0;
  // Big-endian: bytes 0, 0, 1, 2 give 258. The cast keeps a char of 0x80 or above from
  // sign-extending into the higher bits.
  for (std::size_t i = 16; i < 20; ++i) stream = stream << 8 | static_cast<std::uint8_t>(message[i]);
  return RelayFrame{SessionIdText(id), stream, message.substr(RelayHeaderBytes)};
}

void WriteRelayHeader(char* out, const SessionBytes& session, std::uint32_t stream) {
  for (std::size_t i = 0; i < session.size(); ++i) out[i] = static_cast<char>(session[i]);
  for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<char>(stream >> (24 - 8 * i) & 0xff);
}

Result<remoteControl> ReadRemoteControl(std::string_view text) {
  if (text.size() > RelayMaxMessage) return Error("relay control message too large");
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (!v->is_object()) return Error("relay control message is not an object");
  remoteControl c;
  if (Status s = json::Decode(*v, c, json::Mode::Lenient); !s) return s.error();
  // An id that does not parse stays as received, so a caller that needs a UUID has to check for
  // itself.
  if (auto id = ParseSessionId(c.sessionId)) c.sessionId = SessionIdText(*id);
  return c;
}

}  // namespace vorn::backend
