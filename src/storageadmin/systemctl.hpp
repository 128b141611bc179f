#pragma once
// The helper's calls of systemctl: run directly with separate arguments, output not read.
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::storageadmin {

// Fails when systemctl cannot start, exits non-zero or is ended by the context.
Status runSystemctl(const platform::System& sys, const tasks::Context& ctx, std::vector<std::string> args);

// The recorder unit of one camera.
std::string recorderUnit(const std::string& camera);

}  // namespace vorn::storageadmin
