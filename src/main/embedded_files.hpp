#pragma once
// The embedded trees as the HTTP facility's read-only file system.
#include <memory>

#include "embed/tree.hpp"
#include "http/file_server.hpp"

namespace vorn::main {

std::shared_ptr<const http::FileSystem> asFileSystem(embed::Tree tree);

}  // namespace vorn::main
