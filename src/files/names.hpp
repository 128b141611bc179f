#pragma once
// File names taken from outside (a request, a settings file, the kernel, an archive): the
// one rule for a plain name and the one lexical path clean.
#include <string>
#include <string_view>

namespace vorn::files {

// One plain element of a path, safe to join below a directory: not empty, not "." or "..",
// and without "/" or NUL. Callers with a narrower rule (no hidden names, no "..") add it.
bool PlainName(std::string_view name);

// The lexical clean of a slash-separated name: empty and "." steps dropped, ".." steps
// taking the previous one away (kept at the front of a relative name, dropped at the root);
// "" and what cleans to nothing give ".". As Go's path.Clean.
std::string CleanPath(std::string_view name);

}  // namespace vorn::files
