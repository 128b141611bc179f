#pragma once
// Ed25519 signatures (RFC 8032) and the PEM and PKCS#8 forms their private keys come in.
// A private key travels as 64 bytes: the 32-byte seed followed by the 32-byte public key.
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::crypto {

extern const ErrorKind NotEd25519;  // a well-formed key of another algorithm

inline constexpr std::size_t Ed25519PublicKeySize = 32;
inline constexpr std::size_t Ed25519PrivateKeySize = 64;
inline constexpr std::size_t Ed25519SignatureSize = 64;

// True only for a 64-byte signature by the 32-byte `publicKey` over exactly `message`.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);
// The 64-byte signature of `message`; fails for a key that is not 64 bytes.
Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message);
// The 64-byte private key of a 32-byte seed.
Result<std::string> Ed25519FromSeed(std::string_view seed);
// The public half of a 64-byte private key.
std::string Ed25519PublicKey(std::string_view privateKey);

// The 64-byte private key in a DER PKCS#8 PrivateKeyInfo; NotEd25519 for another algorithm.
Result<std::string> Ed25519FromPkcs8(std::string_view der);

struct PemBlock {
  std::string type;   // the label after "BEGIN "
  std::string bytes;  // the decoded body
};
// The first well-formed PEM block in `text`, or nothing.
std::optional<PemBlock> FirstPemBlock(std::string_view text);

}  // namespace vorn::crypto
