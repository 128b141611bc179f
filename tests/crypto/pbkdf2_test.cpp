/*
 * Compares derived keys, as hex, with fixed results for several round counts and lengths, then
 * checks that empty inputs are accepted and that the salt still matters.
 */
#include "crypto/pbkdf2.hpp"

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"

namespace vorn::crypto {
namespace {

TEST(Pbkdf2HmacSha256, MatchesPublishedVectors) {
  struct Case {
    const char* password;
    const char* salt;
    int iterations;
    // Counts bytes, so the hex text has twice as many digits. A length of 64 needs two 32-byte
    // SHA-256 blocks, which tests the joining of blocks; 32 needs just one.
    std::size_t length;
    const char* hex;
  } cases[] = {
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexEncode(Pbkdf2HmacSha256(c.password, c.salt, c.iterations, c.length)), c.hex) << c.password << " " << c.iterations;
}

TEST(Pbkdf2HmacSha256, EmptyPasswordAndSaltStillDerive) {
  EXPECT_EQ(Pbkdf2HmacSha256("", "", 1, 32).size(), 32u);
  EXPECT_NE(Pbkdf2HmacSha256("", "", 1, 32), Pbkdf2HmacSha256("", "x", 1, 32));
}

}  // namespace
}  // namespace vorn::crypto
