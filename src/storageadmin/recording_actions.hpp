#pragma once
// Actions on recording as a whole: the clip length every recorder uses, and wiping every
// recording on both recordings roots (and nothing else).
#include <cstddef>
#include <string>

#include "errors/error.hpp"
#include "platform/system.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::storageadmin {

// Stores the clip length (already checked) and restarts the running recorders.
Result saveClipSettings(const platform::System& sys, int minutes);

// Empties "korvel-recordings" on the recordings volume, then on the system disk.
Result clearRecordings(const platform::System& sys);

// Removes every entry of the folder at `path` with everything below it and counts them.
// A missing folder gives 0; a link or a non-directory there is refused untouched.
vorn::Result<size_t> clearRecordingsDir(const std::string& path);

}  // namespace vorn::storageadmin
