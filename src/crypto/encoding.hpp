#pragma once
// Hex and base64 text forms of bytes. Bytes travel in std::string. Decoders follow Go's
// encoding/hex and encoding/base64: hex accepts either letter case; base64 decoders skip
// '\r' and '\n', reject a wrong alphabet, misplaced or missing padding, and accept
// non-zero trailing bits.
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::crypto {

extern const ErrorKind InvalidEncoding;

// Lower-case hex, two digits per byte.
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet with padding.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// The same, refusing non-zero trailing bits (Go's StdEncoding.Strict()), so one value has
// exactly one text: what signed files need.
Result<std::string> Base64DecodeStrict(std::string_view text);

// URL alphabet ("-" and "_"), padded.
std::string Base64UrlEncode(std::string_view bytes);
Result<std::string> Base64UrlDecode(std::string_view text);

// URL alphabet without padding; the decoder refuses "=".
std::string Base64RawUrlEncode(std::string_view bytes);
Result<std::string> Base64RawUrlDecode(std::string_view text);

}  // namespace vorn::crypto
