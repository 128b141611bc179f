/*
 * Defines the five kinds of JSON decoding failure, each with its sentence, and one test that tells
 * them from the errors of other facilities.
 */
#include "json/value.hpp"

namespace vorn::json {

const ErrorKind ErrEmpty{"json: empty input"};
const ErrorKind ErrTooLarge{"json: input too large"};
const ErrorKind ErrSyntax{"json: syntax error"};
const ErrorKind ErrType{"json: type mismatch"};
const ErrorKind ErrUnknownField{"json: unknown field"};

bool IsDecodeError(const Error& e) {
  return e.is(ErrEmpty) || e.is(ErrTooLarge) || e.is(ErrSyntax) || e.is(ErrType) || e.is(ErrUnknownField);
}

}  // namespace vorn::json
