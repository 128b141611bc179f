#pragma once
// The kernel's mount table as /proc/<pid>/mountinfo writes it, read by one rule.
#include <functional>
#include <string_view>

namespace vorn::mounted {

// One mount; every field as the kernel writes it (a space in a path is "\\040").
struct MountLine {
  std::string_view id;            // the first field
  std::string_view mountPoint;    // the fifth
  std::string_view options;       // the sixth, the mount's own options
  std::string_view fsType;        // the first after " - "
  std::string_view source;        // the second after it
  std::string_view superOptions;  // the third after it, the file system's options
};

// Calls `fn` with each line of `mountinfo` that has at least six blank-separated fields, then
// " - " and at least three more; other lines are skipped. Stops when `fn` returns false.
void EachMount(std::string_view mountinfo, const std::function<bool(const MountLine&)>& fn);

}  // namespace vorn::mounted
