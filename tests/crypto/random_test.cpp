/*
 * Checks the shape of random tokens, texts and UUIDs, and that repeated draws do not collide,
 * since their values cannot be predicted.
 */
#include "crypto/random.hpp"

#include <set>

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"

namespace vorn::crypto {
namespace {

bool allIn(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(Random, TokensAre43UnpaddedBase64UrlCharactersOf32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string t = NewToken();
    // 32 bytes are 256 bits; at six bits a symbol that takes 42 full symbols and a 43rd for the
    // last four bits.
    ASSERT_EQ(t.size(), 43u);
    EXPECT_TRUE(allIn(t, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")) << t;
    auto raw = Base64RawUrlDecode(t);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->size(), 32u);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Random, TextIs26Base32Characters) {
  std::set<char> chars;
  for (int i = 0; i < 200; ++i) {
    const std::string t = RandomText();
    ASSERT_EQ(t.size(), 26u);
    ASSERT_TRUE(allIn(t, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")) << t;
    chars.insert(t.begin(), t.end());
  }
  // 5200 draws from 32 symbols: every symbol shows up.
  EXPECT_EQ(chars.size(), 32u);
}

TEST(Random, UuidsAreVersion4InCanonicalLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-') << u;
    std::string hex = u;
    std::erase(hex, '-');
    EXPECT_TRUE(allIn(hex, "0123456789abcdef")) << u;
    EXPECT_EQ(u[14], '4') << u;
    // Index 19 opens the fourth group, whose top two bits are the fixed variant 10. The two free
    // bits leave 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
  }
  // A set drops duplicates, so 64 entries after 64 draws means that no value came twice.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(100).size(), 100u);
}

}  // namespace
}  // namespace vorn::crypto
