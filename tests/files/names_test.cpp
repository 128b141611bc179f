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
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"settings.json", true}, {"sda", true},    {".hidden", true}, {"...", true}, {"a..b", true},
      {"", false},             {".", false},     {"..", false},     {"a/b", false}, {"/a", false},
      {"a/", false},           {nul, false},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainName(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace vorn::files
