/*
 * Defines the error kinds attached to errors by address, and gives a system error the matching
 * kind when errno is ENOENT or EEXIST, keeping its text and cause.
 */
#include "files/error_kinds.hpp"

#include <cerrno>

namespace vorn::files {

const ErrorKind NotFound{"not found"};
const ErrorKind AlreadyExists{"already exists"};
const ErrorKind TooLarge{"too large"};
const ErrorKind LockUnavailable{"lock unavailable"};
const ErrorKind LockBusy{"lock busy"};

Error FileError(std::string step, int errnum) {
  Error e = SystemError(std::move(step), errnum);
  if (errnum == ENOENT) return Error(e.message(), *e.cause(), &NotFound);
  if (errnum == EEXIST) return Error(e.message(), *e.cause(), &AlreadyExists);
  return e;
}

}  // namespace vorn::files
