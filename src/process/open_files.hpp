#pragma once
// This process's limit on open files: servers with connection caps need room for every
// connection they admit, and the usual soft limit of a service (1024) is less than that.
#include <cstdint>

#include "errors/error.hpp"

namespace vorn::process {

// Raises the soft open-files limit to `wanted`, or to the hard limit when that is lower;
// never lowers it. Returns the soft limit in force afterwards.
Result<std::uint64_t> RaiseOpenFilesLimit(std::uint64_t wanted);

}  // namespace vorn::process
