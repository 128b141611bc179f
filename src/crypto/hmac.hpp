#pragma once
// HMAC-SHA256 message authentication and constant-time comparison of secrets.
#include <string>
#include <string_view>

namespace vorn::crypto {

// The raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);

// True when both texts have the same length and the same bytes. The time taken depends on
// the length only, never on where the bytes differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vorn::crypto
