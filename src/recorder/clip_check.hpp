#pragma once
// Whether a segment file is a playable MP4, told from its boxes alone: a plain file needs
// its moov (ffmpeg writes it last), a fragmented one (an empty moov with mvex up front)
// needs at least one moof followed by its mdat. A fragmented file cut short (a crash, a
// full disk) plays up to its last whole fragment; `playableEnd` says where that ends, so
// the torn tail can be cut off before the file is published.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vorn::recorder {

struct ClipCheck {
  bool playable = false;
  std::string reason;       // why not, when not playable
  bool fragmented = false;
  uint64_t playableEnd = 0; // bytes from the start that make the playable file
  uint64_t size = 0;        // the file's size as scanned
  double seconds = 0;       // video length the boxes give (0 when they give none)
};

// Reads up to `n` bytes at `offset` into `buf`; the count read, 0 at the end, -1 on error.
using ReadAt = std::function<long(void* buf, size_t n, uint64_t offset)>;

ClipCheck checkClip(uint64_t size, const ReadAt& read);
// The same over an open file.
ClipCheck checkClipFile(int fd);

}  // namespace vorn::recorder
