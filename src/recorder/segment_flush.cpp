/*
 * Syncs a growing segment's data to disk through a descriptor kept between calls, reopened when
 * the name changes or an opening failed.
 */
#include "recorder/segment_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace vorn::recorder {

void SegmentFlusher::flush(const mounted::Root& root, const std::string& name) {
  if (!fd_ || name != name_) {
    fd_.reset();
    name_ = name;
    auto opened = root.open(name, O_RDONLY | O_NOFOLLOW);
    if (!opened) return;
    fd_ = std::move(*opened);
  }
  if (::fdatasync(fd_.get()) == 0) flushes_++;
}

}  // namespace vorn::recorder
