#pragma once
// ffmpeg's writes reach only the page cache, where a power cut takes everything since the
// kernel last wrote back (half a minute and more). The storage monitor hands the segment in
// progress to stable storage on each tick it grew, so a cut costs seconds of footage.
#include <cstdint>
#include <string>

#include "files/unique_fd.hpp"
#include "mounted/confined_root.hpp"

namespace vorn::recorder {

class SegmentFlusher {
 public:
  // Flushes the data of `name` in `root`, keeping it open while the name stays the same.
  // A failure is left to the volume checks, which name it.
  void flush(const mounted::Root& root, const std::string& name);
  uint64_t flushes() const { return flushes_; }

 private:
  std::string name_;
  files::UniqueFd fd_;
  uint64_t flushes_ = 0;
};

}  // namespace vorn::recorder
