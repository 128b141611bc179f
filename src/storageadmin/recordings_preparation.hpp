#pragma once
// Before a first camera records: the recordings volume must be mounted, and its
// "korvel-recordings" folder must exist as a real directory that the recorder's account
// owns and may read, write and search.
#include <string>

#include "errors/error.hpp"
#include "mounted/confined_root.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::storageadmin {

inline constexpr const char* RecorderAccount = "vorn-recorder";
inline constexpr const char* RecordingsFolder = "korvel-recordings";

// Under the recording storage lock. The error's text is the sentence for the user.
Status prepareRecordings(const platform::System& sys, const tasks::Context& ctx);

// Whether `id` (what findmnt says is mounted at the volume's path) is the mount of the
// root's own directory.
bool matchesMount(const mounted::Root& root, const std::string& id);

// When the recordings share the system disk and its directory is root's with mode 0750,
// opens it to others (0755) so the recorder's account can reach its folder.
Status repairSharedAccess(const platform::System& sys, const mounted::Root& root);


}  // namespace vorn::storageadmin
