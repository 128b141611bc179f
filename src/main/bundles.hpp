#pragma once
// The package bundles this release carries (gzip tars of Debian packages): none yet, so the
// SSH and remote-screen installations stop at once with their "unavailable" errors.
#include <string_view>

namespace vorn::main {

inline constexpr std::string_view sshBundle{};
inline constexpr std::string_view screenBundle{};

}  // namespace vorn::main
