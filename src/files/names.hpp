#pragma once
// The one rule for a file name taken from outside (a request, a settings file, the kernel).
#include <string_view>

namespace vorn::files {

// One plain element of a path, safe to join below a directory: not empty, not "." or "..",
// and without "/" or NUL. Callers with a narrower rule (no hidden names, no "..") add it.
bool PlainName(std::string_view name);

}  // namespace vorn::files
