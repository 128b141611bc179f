// The terminal session's frame reader on arbitrary bytes: fed in pieces of any size it
// cuts the same frames as fed at once, every frame it gives is in range, and once a stream
// is invalid it stays so.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storageadmin/terminal_frames.hpp"

namespace {

using namespace vorn::storageadmin;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Seen {
  std::vector<std::string> frames;  // kind, then keys or size
  bool invalid = false;
};

std::string describe(const TerminalFrame& f) {
  if (f.kind == TerminalFrame::Kind::Keys) return "k" + std::string(f.keys);
  check(f.columns >= 1 && f.columns <= MaxTerminalColumns && f.rows >= 1 && f.rows <= MaxTerminalRows);
  return "s" + std::to_string(f.columns) + "x" + std::to_string(f.rows);
}

Seen cut(std::string_view input, std::size_t piece) {
  Seen seen;
  TerminalFrameReader reader;
  std::size_t fed = 0;
  while (fed < input.size() && !seen.invalid) {
    const std::size_t n = std::min(piece, input.size() - fed);
    reader.feed(input.substr(fed, n));
    fed += n;
    for (;;) {
      TerminalFrame f;
      const auto next = reader.next(f);
      if (next == TerminalFrameReader::Next::NeedMore) break;
      if (next == TerminalFrameReader::Next::Invalid) {
        seen.invalid = true;
        TerminalFrame again;
        check(reader.next(again) == TerminalFrameReader::Next::Invalid);
        break;
      }
      seen.frames.push_back(describe(f));
    }
    check(reader.buffered() <= fed);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t(data[0] % 7) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const Seen whole = cut(input, input.size() + 1);
  const Seen pieces = cut(input, piece);
  check(whole.invalid == pieces.invalid);
  check(whole.frames == pieces.frames);
  return 0;
}
