#pragma once
// AES-256-GCM sealing of a byte string: the ciphertext followed by the 16-byte tag.
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::crypto {

inline constexpr std::size_t AesGcmKeyBytes = 32;
inline constexpr std::size_t AesGcmNonceBytes = 12;
inline constexpr std::size_t AesGcmTagBytes = 16;

// Encrypts `plaintext` under the 32-byte `key` and 12-byte `nonce`, authenticating `aad`
// too; the ciphertext (as long as the plaintext) and then the tag. An error for a key or
// nonce of another length, or when the cipher cannot be set up.
Result<std::string> SealAes256Gcm(std::string_view key, std::string_view nonce, std::string_view aad,
                                  std::string_view plaintext);

}  // namespace vorn::crypto
