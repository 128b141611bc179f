#pragma once
// The client side of the helper's socket: one connection per request, the request written as
// one JSON value, the helper's first Result read back, each step within its deadline.
#include <chrono>
#include <cstddef>
#include <string>

#include "errors/error.hpp"
#include "files/unique_fd.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::storageadmin {

// The helper's socket could not be reached in time (no listener, refused, backlog full).
extern const ErrorKind HelperUnreachable;

using HelperClock = std::chrono::steady_clock;

// A connected non-blocking stream socket to `path`, or a HelperUnreachable error.
vorn::Result<files::UniqueFd> DialHelper(const std::string& path, HelperClock::time_point deadline);

struct HelperExchange {
  std::chrono::milliseconds connect{1000};
  std::chrono::milliseconds exchange{43000};  // writing the request and reading the answer
  std::size_t maxAnswerBytes = 1 << 20;
};

// Connects, writes `request` and reads the helper's Result. Errors: HelperUnreachable when
// the socket could not be reached; otherwise the failing step ("write request: ...",
// "read answer: i/o timeout", "decode answer: ...").
vorn::Result<Result> ExchangeWithHelper(const std::string& socketPath, const Request& request,
                                        const HelperExchange& limits);

}  // namespace vorn::storageadmin
