#include "json/http_body.hpp"

#include "json/value.hpp"

namespace vorn::json {

bool isJsonContentType(std::string_view headerValue) { return headerValue == "application/json"; }

int decodeErrorStatus(const Error& e) { return e.is(ErrTooLarge) ? 413 : 400; }

}  // namespace vorn::json
