#pragma once
// Readers that take the FIRST JSON value of a buffer or a stream and nothing after it,
// within a byte limit. A stream reader returns as soon as the value is complete, so it
// works on a connection the peer keeps open while it waits for the answer.
// Invalid UTF-8 and unpaired surrogate escapes in strings become U+FFFD, as Go reads them.
// Errors: ErrEmpty (nothing but white space), ErrTooLarge (the value had not ended
// when the limit was reached), ErrSyntax (not JSON, or the input ended inside the value);
// a failing read is returned as it is.
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "tasks/context.hpp"

namespace vorn::json {

inline constexpr std::size_t NoLimit = std::numeric_limits<std::size_t>::max();

// The first value of `data`, looking at no more than `limit` bytes. When `end` is given
// it receives the offset just past the value.
Result<Value> ParseFirst(std::string_view data, std::size_t limit = NoLimit, std::size_t* end = nullptr);

// The one value that `data` holds, white space around it allowed (json.Unmarshal).
Result<Value> Parse(std::string_view data);

// A source of bytes: fills up to `n` bytes and returns how many, 0 at the end.
using ReadSome = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

// Reads from `read` until the first value is complete, taking at most `limit` bytes in
// all (from a descriptor: net::Reader). Bytes that arrived in the same read after the value go to `extra` when given.
Result<Value> ReadFirst(const ReadSome& read, std::size_t limit, std::string* extra = nullptr);

}  // namespace vorn::json
