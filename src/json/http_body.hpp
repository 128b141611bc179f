#pragma once
// Rules for JSON request bodies that do not need the HTTP library: the content type
// check and the status a decoding failure answers when a handler has no sentence of its own.
#include <string_view>

#include "errors/error.hpp"

namespace vorn::json {

// True only for exactly "application/json": no parameters, no other case, no spaces.
bool IsJsonContentType(std::string_view headerValue);

// 413 for a body over its limit, 400 for any other failure to read or decode it.
int DecodeErrorStatus(const Error& e);

}  // namespace vorn::json
