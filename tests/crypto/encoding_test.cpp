/*
 * Pins the text encodings down as exact pairs of input and output: hex in either letter case, and
 * Base64 in a padded standard, a padded URL and an unpadded URL form. Good input is mostly decoded
 * through valueOr with a marker that no case expects, so a refusal shows up as an ordinary
 * mismatch and the loop goes on. The tests share no state and can run in any order.
 */
#include "crypto/encoding.hpp"

#include <gtest/gtest.h>

namespace vorn::crypto {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // The length is spelled out because the first byte is zero: a string built from the literal
  // alone would stop there and be empty.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(HexEncode(""), "");
  auto d = HexDecode("000FabfF");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, std::string("\x00\x0f\xab\xff", 4));
  for (const char* bad : {"0", "abc", "0g", "zz", " 00"}) {
    auto r = HexDecode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().is(InvalidEncoding));
  }
}

struct Vector {
  std::string bytes, std, url, raw;
};

TEST(Base64, EncodesTheStandardVectorsInAllThreeForms) {
  // Lengths 0 to 6 reach each remainder modulo three. The bytes fb ff split into the six-bit
  // values 62, 63 and 60; the first two are where the alphabets differ, + and / against - and _.
  const Vector vectors[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8=", "-_8"},
      {std::string("\x00\x00\x00", 3), "AAAA", "AAAA", "AAAA"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(Base64Encode(v.bytes), v.std);
    EXPECT_EQ(Base64UrlEncode(v.bytes), v.url);
    EXPECT_EQ(Base64RawUrlEncode(v.bytes), v.raw);
    EXPECT_EQ(Base64Decode(v.std).valueOr("<error>"), v.bytes) << v.std;
    EXPECT_EQ(Base64UrlDecode(v.url).valueOr("<error>"), v.bytes) << v.url;
    EXPECT_EQ(Base64RawUrlDecode(v.raw).valueOr("<error>"), v.bytes) << v.raw;
  }
}

TEST(Base64, DecodersSkipLineBreaksAndAcceptLooseTrailingBits) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").valueOr("<error>"), "foobar");
  EXPECT_EQ(Base64Decode("Zg=\n=").valueOr("<error>"), "f");
  // The symbol h is 33, binary 100001. Its top two bits complete the byte 0x66 and the low four,
  // 0001, are dropped; g would leave 0000.
  EXPECT_EQ(Base64Decode("Zh==").valueOr("<error>"), "f");
  EXPECT_EQ(Base64RawUrlDecode("Zh").valueOr("<error>"), "f");
}

TEST(Base64, StrictDecoderRefusesLooseTrailingBits) {
  EXPECT_EQ(Base64DecodeStrict("Zg==").valueOr("<error>"), "f");
  EXPECT_EQ(Base64DecodeStrict("Zm9v\r\nYmFy").valueOr("<error>"), "foobar");
  for (const char* loose : {"Zh==", "Zm9=", "Zg", "Zg=", "*g=="}) EXPECT_FALSE(Base64DecodeStrict(loose)) << loose;
}

TEST(Base64, DecodersRefuseMalformedText) {
  struct Case {
    Result<std::string> (*decode)(std::string_view);
    const char* text;
  };
  const Case cases[] = {
      {Base64Decode, "Zg"},         // padding missing
      {Base64Decode, "Zg="},        // half the padding
      {Base64Decode, "Z==="},       // padding after one symbol
      {Base64Decode, "Zm9v="},      // padding after a full quantum
      {Base64Decode, "Zg==Zg=="},   // data after padding
      {Base64Decode, "Zm9v YmFy"},  // blank
      {Base64Decode, "-_8="},       // URL alphabet in the standard decoder
      {Base64UrlDecode, "+/8="},    // standard alphabet in the URL decoder
      {Base64RawUrlDecode, "Zg=="}, // padding where none is allowed
      {Base64RawUrlDecode, "Z"},    // one symbol is not a byte
      {Base64RawUrlDecode, "Zm9vY"},
      {Base64RawUrlDecode, "Zm9v\x80"},
  };
  for (const auto& c : cases) {
    auto r = c.decode(c.text);
    // The message dereferences r, which is sound because it is evaluated only when the assertion
    // fails, that is, when r holds a value.
    ASSERT_FALSE(r.ok()) << c.text << " gave " << *r;
    EXPECT_TRUE(r.error().is(InvalidEncoding));
    // Matches only the fixed part of the message, so the reported byte position is not pinned.
    EXPECT_NE(r.error().text().find("illegal base64 data at input byte"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorn::crypto
