/*
 * Compares the content type byte for byte and maps decode errors to statuses.
 */
#include "json/http_body.hpp"

#include "json/value.hpp"

namespace vorn::json {

bool IsJsonContentType(std::string_view headerValue) { return headerValue == "application/json"; }

int DecodeErrorStatus(const Error& e) { return e.is(ErrTooLarge) ? 413 : 400; }

}  // namespace vorn::json
