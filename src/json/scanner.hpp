#pragma once
// Finds where the first JSON value of a byte stream ends, fed a chunk at a time, so a
// reader can stop at the value without waiting for the end of the stream. It checks the
// whole syntax on the way, with Go's error sentences. Objects, arrays, strings and
// literals end at their last byte; a top-level number ends at the first byte after it
// (or at the end of the input).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::json {

class Scanner {
 public:
  // Deepest nesting accepted, as Go's decoder.
  static constexpr std::size_t MaxDepth = 10000;

  enum class Step { More, Done, Fail };

  // Consumes `chunk` up to the end of the value; `used` tells how many of its bytes
  // were taken (leading white space included). After Done or Fail, feed does nothing.
  Step feed(std::string_view chunk, std::size_t& used);
  // The input has ended: a top-level number in progress is complete; anything else
  // unfinished is a failure.
  Step end();

  // A byte other than white space has been seen.
  bool started() const { return started_; }
  // A byte as the error sentences quote it: 'x', '\n', '\x01'.
  static std::string quoted(unsigned char c);
  // The sentence of a failure.
  const std::string& error() const { return error_; }

 private:
  enum class S {
    Top, Value, ArrayFirst, ObjectFirst, Key, Colon, AfterValue,
    Str, StrEsc, StrU, Neg, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits, Lit, Done, Fail
  };
  // One byte; false when it was not consumed (the end of a number) and must be seen again.
  bool step(unsigned char c);
  void beginValue(unsigned char c);
  void valueEnded();
  void fail(unsigned char c, std::string_view context);
  bool push(char kind);

  S s_ = S::Top;
  std::vector<char> stack_;
  bool key_ = false;  // the string being read is an object key
  int hex_ = 0;
  const char* lit_ = nullptr;
  const char* litName_ = nullptr;
  bool started_ = false;
  std::string error_;
};

}  // namespace vorn::json
