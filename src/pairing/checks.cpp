#include "pairing/checks.hpp"

#include "crypto/encoding.hpp"

namespace vorn::pairing {

bool IsLocalPeer(const ip::Address& a) {
  return a.valid() && (a.isPrivate() || a.isLoopback() || a.isLinkLocalUnicast());
}

bool WellFormedSecret(std::string_view s) {
  if (s.size() != 43) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  // Strict decoding: the encoding of the decoded bytes must give the same text back.
  auto bytes = crypto::Base64RawUrlDecode(s);
  return bytes && bytes->size() == 32 && crypto::Base64RawUrlEncode(*bytes) == s;
}

bool ValidDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace vorn::pairing
