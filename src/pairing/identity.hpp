#pragma once
// The appliance's TLS identity: a P-256 key derived from a 32-byte seed file, its
// fingerprint (what companion apps pin) and a self-signed certificate made at each start.
#include <chrono>
#include <string>

#include "errors/error.hpp"
#include "http/server.hpp"

namespace vorn::pairing {

// "invalid appliance identity": the seed file does not hold exactly 32 bytes.
extern const ErrorKind InvalidIdentity;

struct Identity {
  // Unpadded base64url SHA-256 of the public key's SubjectPublicKeyInfo (43 characters).
  std::string fingerprint;
  // The certificate (a chain of one) and the private key, as the TLS servers take them.
  http::TlsConfig tls;
  std::string certificateDer;
};

// Loads the seed at `path`, or creates it (mode 0600, exclusive create) when missing, and
// makes the identity with a certificate valid from `now` - 1 h to `now` + one calendar year.
Result<Identity> LoadIdentity(const std::string& path,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The fingerprint the seed gives; a pure function of the 32 bytes.
Result<std::string> FingerprintOfSeed(const std::string& seed);

}  // namespace vorn::pairing
