#include "crypto/aes_gcm.hpp"

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"

namespace vorn::crypto {
namespace {

TEST(AesGcm, PublishedVectors) {
  // The GCM submission's test cases 13 and 14: zero key and nonce.
  const std::string key(32, '\0'), nonce(12, '\0');
  EXPECT_EQ(HexEncode(*SealAes256Gcm(key, nonce, "", "")), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(HexEncode(*SealAes256Gcm(key, nonce, "", std::string(16, '\0'))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  // The additional data changes the tag only.
  auto withData = SealAes256Gcm(key, nonce, "KRV1", std::string(16, '\0'));
  ASSERT_TRUE(withData);
  EXPECT_EQ(HexEncode(withData->substr(0, 16)), "cea7403d4d606b6e074ec5d3baf39d18");
  EXPECT_NE(HexEncode(withData->substr(16)), "d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(AesGcm, KeyAndNonceLengths) {
  EXPECT_FALSE(SealAes256Gcm(std::string(31, 'k'), std::string(12, 'n'), "", "x"));
  EXPECT_FALSE(SealAes256Gcm(std::string(32, 'k'), std::string(16, 'n'), "", "x"));
  EXPECT_TRUE(SealAes256Gcm(std::string(32, 'k'), std::string(12, 'n'), "", "x"));
}

}  // namespace
}  // namespace vorn::crypto
