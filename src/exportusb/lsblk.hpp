#pragma once
// The machine's block-device tree as lsblk prints it in JSON. Device properties come from the
// udev database ("--properties-by udev,none"); an lsblk too old to know that option (util-linux
// before 2.39) is asked again without it, and remembered as such for the life of the process.
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::exportusb {

// Runs lsblk --json --bytes --tree [--properties-by udev,none] --output `columns`, bound to
// 3 s on top of `ctx`, and returns its standard output. A failure to start, a non-zero exit,
// the deadline or cancellation are errors.
Result<std::string> RunLsblk(const platform::System& sys, const tasks::Context& ctx, std::string_view columns);

}  // namespace vorn::exportusb
