#pragma once
// The rule: every pattern that sees outside input (requests, files, device answers, program
// output) is a Pattern, built once, as a function-local static or a namespace-scope constant,
// never per call and never with std::regex. RE2 matches in time linear in the input, so no
// text can make a check slow. An expression that does not compile is a programming error:
// the process stops at its first use with the expression in the message.
//
//   const Pattern& recordingCamera() {
//     static const Pattern p("^[a-z0-9][a-z0-9-]{0,47}$");
//     return p;
//   }
//
// Syntax and semantics are RE2's, which are Go's regexp: leftmost-first, UTF-8, "$" only at
// the end of the text, "." not matching a line feed.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace vorn::patterns {

class Pattern {
 public:
  explicit Pattern(std::string_view expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // True when the pattern matches somewhere in the text, as Go's MatchString; anchor it
  // with ^ and $ to test the whole text.
  bool matches(std::string_view text) const;
  // True when the pattern matches the whole text.
  bool fullMatch(std::string_view text) const;
  // The leftmost match and its groups (a group that took no part is ""), as Go's
  // FindStringSubmatch; nothing when there is no match.
  std::optional<std::vector<std::string>> find(std::string_view text) const;

  const std::string& expression() const { return expression_; }
  // For anything else RE2 offers (replacing, matching at a position).
  const re2::RE2& re2() const { return *re_; }

 private:
  std::string expression_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace vorn::patterns
