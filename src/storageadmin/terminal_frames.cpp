/*
 * Collects stream bytes in feed and cuts one frame per call in next, with start_ marking the first
 * byte not yet used.
 */
#include "storageadmin/terminal_frames.hpp"

namespace vorn::storageadmin {
namespace {

// The casts stop a byte of 0x80 or more from being sign-extended where char is signed.
std::uint16_t be16(const char* p) {
  return std::uint16_t((std::uint8_t(p[0]) << 8) | std::uint8_t(p[1]));
}

}  // namespace

void TerminalFrameReader::feed(std::string_view bytes) {
  // Drop what earlier frames used before growing, so the buffer stays near one frame.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

TerminalFrameReader::Next TerminalFrameReader::next(TerminalFrame& frame) {
  if (buffered() < 2) return Next::NeedMore;
  const char* p = buf_.data() + start_;
  const std::size_t length = be16(p);
  if (length < 2) return Next::Invalid;
  // start_ has not moved, so the same frame is parsed again once more bytes are fed.
  if (buffered() < 2 + length) return Next::NeedMore;
  const std::uint8_t type = std::uint8_t(p[2]);
  const char* body = p + 3;
  const std::size_t bodyLen = length - 1;
  if (type == TerminalInputFrame) {
    frame.kind = TerminalFrame::Kind::Keys;
    frame.keys = std::string_view(body, bodyLen);
  } else if (type == TerminalSizeFrame && length == 5) {
    const std::uint16_t columns = be16(body), rows = be16(body + 2);
    if (columns < 1 || columns > MaxTerminalColumns || rows < 1 || rows > MaxTerminalRows)
      return Next::Invalid;
    frame.kind = TerminalFrame::Kind::Size;
    frame.keys = {};
    frame.columns = columns;
    frame.rows = rows;
  } else {
    return Next::Invalid;
  }
  // Bytes 00 05 01 00 50 00 18 give 80 columns and 24 rows, and start_ moves by 7.
  start_ += 2 + length;
  return Next::Frame;
}

}  // namespace vorn::storageadmin
