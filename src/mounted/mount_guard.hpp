#pragma once
// Volumes mounted at fixed directories: a volume directory is used only while it is itself
// a mount point, so an absent volume never shows the empty directory underneath it.
#include <string>

#include "errors/error.hpp"
#include "mounted/confined_root.hpp"

namespace vorn::mounted {

extern const ErrorKind NotMounted;  // "volume is not mounted"

// `target` is the mount point exactly as the mount table writes it (absolute, no trailing
// slash). The error is the open failure, or "volume is not mounted".
Result<Root> OpenRoot(const std::string& target);

// Whether the open directory `dir` still belongs to the volume mounted at `target` now.
bool IsCurrent(const std::string& target, int dir);

// The kernel's mount id of the open file `fd` (from this process's fdinfo), or "" when it
// cannot be read.
std::string MountID(int fd);

}  // namespace vorn::mounted
