#pragma once
// PBKDF2 with HMAC-SHA256 (RFC 8018), for stretching passwords before they are stored.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::crypto {

// `length` raw bytes derived from `password` and `salt` in `iterations` rounds (at least 1).
std::string Pbkdf2HmacSha256(std::string_view password, std::string_view salt, int iterations, std::size_t length);

}  // namespace vorn::crypto
