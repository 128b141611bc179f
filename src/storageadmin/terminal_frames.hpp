#pragma once
// The frames the dashboard's terminal bridge sends to a session: a 2-byte big-endian
// length L, then L bytes whose first is the type. Type 0 carries keystrokes, type 1 a
// window size (columns, then rows, 2 bytes each, big-endian; L is exactly 5).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::storageadmin {

inline constexpr std::uint8_t TerminalInputFrame = 0;
inline constexpr std::uint8_t TerminalSizeFrame = 1;
inline constexpr int MaxTerminalColumns = 500;
inline constexpr int MaxTerminalRows = 200;

struct TerminalFrame {
  enum class Kind { Keys, Size } kind = Kind::Keys;
  std::string_view keys;                // Keys: valid until the next call on the reader
  std::uint16_t columns = 0, rows = 0;  // Size
};

// Cuts frames out of the byte stream as it arrives.
class TerminalFrameReader {
 public:
  enum class Next { Frame, NeedMore, Invalid };

  void feed(std::string_view bytes);
  // The next whole frame. Invalid: a length below 2, an unknown type, a size frame of
  // another length or a size out of range; the stream is then unusable.
  Next next(TerminalFrame& frame);
  // Bytes received and not yet taken as frames.
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;
};

}  // namespace vorn::storageadmin
