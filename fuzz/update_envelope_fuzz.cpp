// Any bytes as a signed release envelope, checked against a key that signed nothing: reading
// never crashes and nothing ever verifies.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/ed25519.hpp"
#include "updates/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vorn;
  static const std::string pub = crypto::Ed25519PublicKey(*crypto::Ed25519FromSeed(std::string(32, '\x11')));
  auto got = updates::verify(text, pub, "backend", 0, "stable");
  if (got || got.error().is(updates::UpToDateKind)) {
    std::fprintf(stderr, "an envelope nobody signed verified\n");
    std::abort();
  }
  return 0;
}
