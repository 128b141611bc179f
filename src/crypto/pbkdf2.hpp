#pragma once
// PBKDF2 (RFC 8018): with HMAC-SHA256 for stretching passwords before they are stored, with
// HMAC-SHA1 where a peer's format fixes it (the WPA2 passphrase-to-key mapping).
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::crypto {

// `length` raw bytes derived from `password` and `salt` in `iterations` rounds (at least 1).
std::string Pbkdf2HmacSha256(std::string_view password, std::string_view salt, int iterations, std::size_t length);
std::string Pbkdf2HmacSha1(std::string_view password, std::string_view salt, int iterations, std::size_t length);

}  // namespace vorn::crypto
