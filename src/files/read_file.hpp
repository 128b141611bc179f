#pragma once
// Reading a whole small file with a limit, so a huge or endless file cannot exhaust memory.
#include <cstddef>
#include <string>

#include "errors/error.hpp"

namespace vorn::files {

// Whether a symbolic link as the last element is followed or makes the read fail (ELOOP).
enum class Links { Follow, Refuse };

// The file's content; TooLarge when it holds more than maxBytes, NotFound when missing.
Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes, Links links = Links::Follow);

// At most the first maxBytes of the file (a longer file is no error); NotFound when missing.
Result<std::string> ReadFilePrefix(const std::string& path, std::size_t maxBytes, Links links = Links::Follow);
// The same from an open descriptor, from where it stands; `name` is for the error text.
Result<std::string> ReadPrefix(int fd, std::size_t maxBytes, const std::string& name);

}  // namespace vorn::files
