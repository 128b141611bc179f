#pragma once
// What a route runs: a function of the response writer and the request. Middleware wraps one
// handler in another.
#include <functional>

namespace vorn::http {

class ResponseWriter;
class Request;

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace vorn::http
