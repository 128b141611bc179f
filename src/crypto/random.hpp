#pragma once
// Secure random values from the system's cryptographic source: raw bytes, the 43-character
// token form, 26-character base32 identifiers and version 4 UUIDs. A failing source is not
// something a caller can recover from, so these abort the process instead of returning.
#include <cstddef>
#include <string>

namespace vorn::crypto {

// n bytes from the cryptographic random source.
std::string RandomBytes(std::size_t n);

// A token: 32 random bytes in unpadded base64url, always 43 characters.
std::string NewToken();

// 26 characters of the base32 alphabet A-Z, 2-7, each from one fresh random byte modulo 32
// (130 random bits).
std::string RandomText();

// A random (version 4, variant 10) UUID in its 36-character lower-case canonical form.
std::string NewUUID();

}  // namespace vorn::crypto
