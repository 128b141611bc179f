#pragma once
// The kinds of file errors callers tell apart; system causes keep their errno as well.
#include "errors/error.hpp"

namespace vorn::files {

extern const ErrorKind NotFound;         // the file or directory does not exist (ENOENT)
extern const ErrorKind AlreadyExists;    // a new file's name is taken
extern const ErrorKind TooLarge;         // a file is longer than the caller's limit
extern const ErrorKind LockUnavailable;  // the lock file cannot be opened or locked
extern const ErrorKind LockBusy;         // another holder has the lock

// SystemError with NotFound or AlreadyExists attached when errnum says so.
Error FileError(std::string step, int errnum);

}  // namespace vorn::files
