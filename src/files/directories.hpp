#pragma once
// Making directories: plain ones with a mode, and private ones (0700) whose mode is
// corrected when they already exist.
#include <sys/types.h>

#include <string>

#include "errors/error.hpp"

namespace vorn::files {

// Creates `path` with `mode` (narrowed by the umask, like mkdir); with `parents`, missing
// parents are made with the same mode. An existing directory is fine and left as it is.
Status MakeDirectory(const std::string& path, mode_t mode, bool parents = false);

// Makes `path` a directory of mode exactly 0700: created when missing (parents too with
// `parents`, mode 0700), its mode set when it exists. A symbolic link or a non-directory
// at `path` is refused.
Status EnsurePrivateDirectory(const std::string& path, bool parents = false);

}  // namespace vorn::files
