/*
 * Reports the running program's build and platform, and works out the installed backend release
 * from a release file and the caller's state sequence.
 */
#include "backend/system/build_info.hpp"

#include <algorithm>
#include <charconv>

#include "backend/build_id.hpp"
#include "files/read_file.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {

uint64_t installedBackendRelease(const platform::System& sys, uint64_t stateSequence) {
  uint64_t fromFile = 0;
  if (auto text = files::ReadFilePrefix(sys.path(platform::paths::BackendReleaseFile), 256)) {
    std::string_view t = text::Trim(*text);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be one number: "12" with a line break trims to 12, while "12a" stops the
    // parse early and a value beyond 64 bits sets ec, so both leave fromFile at 0.
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) fromFile = v;
  }
  // Without a usable file the result is stateSequence.
  return std::max(fromFile, stateSequence);
}

const std::string& BuildPlatform() {
#if defined(__x86_64__)
  static const std::string p = "linux/amd64";
#elif defined(__aarch64__)
  static const std::string p = "linux/arm64";
#elif defined(__arm__)
  static const std::string p = "linux/arm";
#else
  static const std::string p = "linux/unknown";
#endif
  return p;
}

const std::string& BuildID() {
  static const std::string id = VORN_BUILD_ID;
  return id;
}

}  // namespace vorn::backend
