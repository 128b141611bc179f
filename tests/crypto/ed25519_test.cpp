#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"

namespace vorn::crypto {
namespace {

// RFC 8032, section 7.1, test 2: one message byte.
TEST(Ed25519, SignsAndVerifiesTheStandardVector) {
  const std::string seed = *HexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const std::string pub = *HexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig = *HexDecode(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  auto key = Ed25519FromSeed(seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(Ed25519PublicKey(*key), pub);
  EXPECT_EQ(*Ed25519Sign(*key, std::string(1, '\x72')), sig);
  EXPECT_TRUE(Ed25519Verify(pub, std::string(1, '\x72'), sig));
  EXPECT_FALSE(Ed25519Verify(pub, std::string(1, '\x73'), sig));
  EXPECT_FALSE(Ed25519Verify(pub.substr(1), std::string(1, '\x72'), sig));
  EXPECT_FALSE(Ed25519Verify(pub, std::string(1, '\x72'), sig.substr(1)));
  EXPECT_FALSE(Ed25519Sign(seed, "x"));
}

TEST(Ed25519, FirstPemBlock) {
  auto b = FirstPemBlock("junk\n-----BEGIN PRIVATE KEY-----\nZm9v\nYmFy\n-----END PRIVATE KEY-----\n"
                         "-----BEGIN OTHER-----\nZg==\n-----END OTHER-----\n");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "PRIVATE KEY");
  EXPECT_EQ(b->bytes, "foobar");
  EXPECT_FALSE(FirstPemBlock("-----BEGIN PRIVATE KEY-----\nZm9v\n"));
  EXPECT_FALSE(FirstPemBlock(""));
  // An encrypted block's headers make it not ours; the next block is taken.
  auto next = FirstPemBlock("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nZm9v\n-----END RSA PRIVATE KEY-----\n"
                            "-----BEGIN X-----\nZg==\n-----END X-----\n");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, "X");
  EXPECT_FALSE(Ed25519FromPkcs8("not der"));
}

}  // namespace
}  // namespace vorn::crypto
