#pragma once
// Signing releases where they are built: the private key file, the signed envelope of an
// artifact, and the update-sign command.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace vorn::updates {

inline constexpr std::size_t MaxSigningKeyBytes = 8192;

// The 64-byte Ed25519 private key of an unencrypted PKCS#8 PEM file readable by its owner only.
Result<std::string> readReleaseSigner(const std::string& path);
// The envelope (with its final newline) signing the artifact at `path`.
Result<std::string> SignArtifact(const std::string& path, const std::string& component, const std::string& channel,
                                 std::uint64_t sequence, const std::string& privateKey);
// The update-sign command; the public key goes to `out`. Returns the exit status.
int RunSignUpdate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vorn::updates
