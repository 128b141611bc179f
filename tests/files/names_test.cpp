/*
 * Tests two checks on path text that need no file system: whether a name is a single plain
 * element, and how a path is shortened lexically.
 */
#include "files/names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vorn::files {
namespace {

TEST(PlainName, OneElementThatStaysBelowItsDirectory) {
  struct Case {
    std::string_view name;
    bool plain;
  };
  // The explicit length keeps the NUL inside the string; without it the case would test just "a".
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"settings.json", true}, {"sda", true},    {".hidden", true}, {"...", true}, {"a..b", true},
      {"", false},             {".", false},     {"..", false},     {"a/b", false}, {"/a", false},
      {"a/", false},           {nul, false},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainName(c.name), c.plain) << c.name;
}

TEST(CleanPath, DropsEmptyAndDotStepsAndResolvesDotDotLexically) {
  struct Case {
    std::string_view in, out;
  };
  // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, which
  // gives "../b". In an absolute path such a step is dropped, so "/../a" becomes "/a". A path that
  // cancels out entirely becomes ".".
  const Case cases[] = {
      {"", "."},          {".", "."},           {"a/./b", "a/b"},      {"a//b/", "a/b"},   {"a/../b", "b"},
      {"../a", "../a"},   {"a/../../b", "../b"}, {"/../a", "/a"},      {"/", "/"},         {"/a/b/..", "/a"},
      {"a/..", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vorn::files
