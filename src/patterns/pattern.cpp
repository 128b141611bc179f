/*
 * Compiles an expression in the constructor and runs later matches on that one RE2 object, viewing
 * the text in place instead of copying it. A bad expression ends the process, so the match methods
 * need no check of their own.
 */
#include "patterns/pattern.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace vorn::patterns {

namespace {

RE2::Options options() {
  RE2::Options o;
  // RE2 would log the error itself; the constructor prints it with the expression.
  o.set_log_errors(false);
  return o;
}

}  // namespace

Pattern::Pattern(std::string_view expression)
    : expression_(expression), re_(std::make_unique<re2::RE2>(re2::StringPiece(expression_.data(), expression_.size()), options())) {
  if (!re_->ok()) {
    std::fprintf(stderr, "invalid pattern %s: %s\n", expression_.c_str(), re_->error().c_str());
    std::abort();
  }
}

Pattern::~Pattern() = default;

bool Pattern::matches(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool Pattern::fullMatch(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::optional<std::vector<std::string>> Pattern::find(std::string_view text) const {
  const int groups = re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> parts(static_cast<std::size_t>(groups) + 1);
  const re2::StringPiece in(text.data(), text.size());
  // Slot 0 takes the whole match, so two groups need three parts.
  if (!re_->Match(in, 0, in.size(), RE2::UNANCHORED, parts.data(), groups + 1)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(parts.size());
  // A group that took no part has a null data pointer.
  for (const auto& p : parts) out.emplace_back(p.data() ? std::string(p.data(), p.size()) : std::string());
  return out;
}

}  // namespace vorn::patterns
