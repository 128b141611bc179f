// The JSON readers on arbitrary bytes: no crash, the same answer whichever way the bytes
// arrive, and text written by the encoder reads back to the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/encode.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"

namespace {

using namespace vorn;

struct Inner {
  std::string name;
  std::optional<int> days;
  void fromJson(json::Fields& f) { f.get("name", name).get("days", days); }
};

struct Record {
  std::string role;
  bool flag = false;
  std::int64_t count = 0;
  std::uint8_t small = 0;
  double ratio = 0;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, std::string> labels;
  json::Value raw;
  void fromJson(json::Fields& f) {
    f.get("role", role).get("flag", flag).get("count", count).get("small", small).get("ratio", ratio);
    f.get("inner", inner).get("list", list).get("labels", labels).get("raw", raw);
  }
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size of the stream reader; the rest is the input.
  std::size_t piece = std::size_t(data[0] % 16) + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::size_t end = 0;
  Result<json::Value> whole = json::ParseFirst(input, json::NoLimit, &end);

  std::size_t pos = 0;
  json::ReadSome source = [&](char* p, std::size_t n) -> Result<std::size_t> {
    std::size_t k = std::min({n, piece, input.size() - pos});
    std::copy_n(input.data() + pos, k, p);
    pos += k;
    return k;
  };
  Result<json::Value> streamed = json::ReadFirst(source, json::NoLimit);
  check(whole.ok() == streamed.ok());
  if (!whole.ok()) {
    check(json::IsDecodeError(whole.error()));
    return 0;
  }
  check(end <= input.size());
  // The whole-text reader agrees: the same value when only white space follows.
  Result<json::Value> exact = json::Parse(input);
  check(exact.ok() == (input.find_first_not_of(" \t\r\n", end) == std::string_view::npos));
  if (exact.ok()) check(json::Encode(*exact) == json::Encode(*whole));
  std::string text = json::Encode(*whole);
  check(json::Encode(*streamed) == text);
  // Written text reads back to itself; only -0 may first become 0 (Go writes -0, and
  // the parser reads "-0" as the integer 0).
  Result<json::Value> again = json::ParseFirst(text);
  check(again.ok());
  std::string second = json::Encode(*again);
  check(second == text || text.find("-0") != std::string::npos);
  Result<json::Value> third = json::ParseFirst(second);
  check(third.ok() && json::Encode(*third) == second);
  // A limit right at the value's end is enough, except for a number that more bytes
  // follow: it might have gone on.
  if (!whole->is_number() || end == input.size()) check(json::ParseFirst(input, end).ok());

  for (json::Mode mode : {json::Mode::Lenient, json::Mode::Strict}) {
    Record r;
    Status s = json::Decode(*whole, r, mode);
    if (!s) check(json::IsDecodeError(s.error()));
  }
  return 0;
}
