/*
 * Checks the regular expression wrapper: searching anywhere against matching the whole text, the
 * groups find returns, the choice between alternatives, and what happens to the expression text,
 * valid or not.
 */
#include "patterns/pattern.hpp"

#include <gtest/gtest.h>

namespace vorn::patterns {
namespace {

// Built once, on first use. One leading character plus up to 47 more allows lengths 1 to 48, hence
// the cases of 48 and 49 below.
const Pattern& cameraName() {
  static const Pattern p("^[a-z0-9][a-z0-9-]{0,47}$");
  return p;
}

TEST(Pattern, AnchoredNameCheckHasGoSemantics) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"camera-192-168-1-64", true},
      {"a", true},
      {std::string(48, 'a'), true},
      {std::string(49, 'a'), false},
      {"", false},
      {"-camera", false},
      {"Camera", false},
      {"camera\n", false},  // "$" is the end of the text only
      {"cam era", false},
      {"../etc", false},
      {std::string("cam\0era", 7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cameraName().matches(c.text), c.ok) << c.text;
}

TEST(Pattern, MatchesAnywhereFullMatchAndFind) {
  static const Pattern clip("([0-9]{8}T[0-9]{6}Z)-([A-Z2-7]+)-C-([0-9]{6,})(\\.mp4)?");
  EXPECT_TRUE(clip.matches("x/20261221T135500Z-ABC234-C-000001.mp4"));
  EXPECT_FALSE(clip.fullMatch("x/20261221T135500Z-ABC234-C-000001.mp4"));
  EXPECT_TRUE(clip.fullMatch("20261221T135500Z-ABC234-C-000001"));

  auto m = clip.find("x/20261221T135500Z-ABC234-C-0000012 tail");
  ASSERT_TRUE(m.has_value());
  // The whole match comes first, then the groups in order. The optional last group took no part
  // and still fills its place with an empty string.
  EXPECT_EQ(*m, (std::vector<std::string>{"20261221T135500Z-ABC234-C-0000012", "20261221T135500Z", "ABC234",
                                          "0000012", ""}));
  EXPECT_FALSE(clip.find("nothing here").has_value());
}

TEST(Pattern, KeepsItsOwnCopyOfTheExpression) {
  // Built from text that is overwritten before the first use.
  std::string source = "^[0-9]+$";
  Pattern digits(source);
  source.assign(source.size(), 'x');
  EXPECT_TRUE(digits.matches("123"));
  EXPECT_FALSE(digits.matches(source));
  EXPECT_EQ(digits.expression(), "^[0-9]+$");
}

TEST(Pattern, LeftmostFirstLikeGo) {
  static const Pattern alt("a|ab");
  // The first alternative that matches wins; a longest-match rule would give "ab".
  EXPECT_EQ(alt.find("ab")->front(), "a");
}

TEST(PatternDeathTest, InvalidExpressionStopsTheProcess) {
  // The second argument is itself a regular expression matched against the child's stderr, so the
  // brackets are escaped.
  EXPECT_DEATH({ Pattern p("([a-z]"); }, "invalid pattern \\(\\[a-z\\]");
}

}  // namespace
}  // namespace vorn::patterns
