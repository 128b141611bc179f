// Any bytes as the manifest inside a correctly signed envelope, so the manifest reader and
// its checks are reached: what verifies keeps the rules, and a good signature always passes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "updates/release.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const std::string& signingKey() {
  // A fixed seed and its public half: only this fuzzer signs with it.
  static const std::string key = *vorn::crypto::Ed25519FromSeed(std::string(32, '\x2a'));
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vorn;

  const std::string pub = crypto::Ed25519PublicKey(signingKey());
  auto sig = crypto::Ed25519Sign(signingKey(), text);
  if (!sig) fail("signing failed");
  const std::string envelope = R"({"manifest":")" + crypto::Base64Encode(text) + R"(","signature":")" +
                               crypto::Base64Encode(*sig) + R"("})";
  updates::Manifest m;
  auto got = updates::verify(envelope, pub, "backend", 0, "stable", &m);
  if (got) {
    if (got->component != "backend" || got->channel != "stable" || got->sequence == 0) fail("mismatched manifest verified");
    if (got->size < 1 || got->size > updates::MaxArtifact) fail("artifact size out of range verified");
    if (got->artifact.find_first_of("/\\%?#:") != std::string::npos) fail("unsafe artifact name verified");
    if (updates::StagedName(*got).find('/') != std::string::npos) fail("staged name leaves the directory");
  } else if (got.error().text() == "release signature does not match the trusted key") {
    fail("a correct signature was refused");
  }
  return 0;
}
