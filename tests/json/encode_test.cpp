/*
 * Fixes the exact bytes the JSON encoder writes. Strings and numbers are tested alone through
 * functions that append to a string the caller owns, then whole values are tested in compact, line
 * and indented form. Key order depends on the value type passed in: one keeps the order of
 * insertion, the other sorts.
 */
#include "json/encode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorn::json {
namespace {

// The characters <, > and & are escaped as well as those JSON requires, and so are U+2028 and
// U+2029. The slash, the byte 0x7f and valid multi-byte text go out unchanged.
TEST(JsonEncode, StringsAreEscapedAsGoEscapesThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\bff\f", R"("tab\tnl\ncr\rbs\bff\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"back\\slash /", R"("back\\slash /")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      // Invalid UTF-8: each bad byte becomes one U+FFFD; overlong and surrogate forms too.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"cut\xE2\x82", R"("cut\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // Starts empty for each row, as the call adds to what the string already holds.
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Plain digits are used from 1e-6 up to, but not including, 1e21; outside that range the exponent
// form takes over, so 1e20 is written in full and 0.0000001 becomes 1e-7. NaN and infinity have no
// JSON number and become null.
TEST(JsonEncode, NumbersUseGoShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {5, "5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e-100, "1e-100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendNumber(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonEncode, CompactKeepsKeyOrderAndIntegers) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["alpha"] = Value::array({true, nullptr, "x<y", 2.5});
  // The largest 64-bit value must stay an integer all the way; as a double it would round up to
  // 18446744073709551616.
  v["big"] = std::uint64_t(18446744073709551615ull);
  // Written as a subtraction because 9223372036854775808 does not fit a long long before the minus
  // is applied.
  v["neg"] = std::int64_t(-9223372036854775807ll - 1);
  v["empty"] = Value::object();
  EXPECT_EQ(Encode(v),
            R"({"zeta":1,"alpha":[true,null,"x\u003cy",2.5],"big":18446744073709551615,)"
            R"("neg":-9223372036854775808,"empty":{}})");
  EXPECT_EQ(EncodeLine(v), Encode(v) + "\n");
}

// nlohmann::json holds object keys sorted, and the comparison is by byte, so "B" (0x42) comes
// before "a" (0x61).
TEST(JsonEncode, SortedMapValuesWriteKeysInByteOrder) {
  nlohmann::json v = {{"b", 1}, {"B", 2}, {"a", {{"y", 1}, {"x", 2}}}};
  EXPECT_EQ(Encode(v), R"({"B":2,"a":{"x":2,"y":1},"b":1})");
}

// Empty objects and arrays stay on one line at any depth shown here, and no newline follows the
// last brace.
TEST(JsonEncode, IndentedMatchesMarshalIndent) {
  Value v = Value::object();
  v["a"] = 1;
  v["list"] = Value::array({1, Value::object()});
  v["none"] = Value::array();
  EXPECT_EQ(EncodeIndented(v), "{\n  \"a\": 1,\n  \"list\": [\n    1,\n    {}\n  ],\n  \"none\": []\n}");
}

}  // namespace
}  // namespace vorn::json
