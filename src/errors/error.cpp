/*
 * Walks an error's chain of causes from the outermost inwards to build its text or to find a kind
 * or an errno, and wraps failed system calls.
 */
#include "errors/error.hpp"

#include <cstring>

namespace vorn {

std::string Error::text() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c; c = c->cause_.get()) {
    if (c->message_.empty()) continue;
    if (!out.empty()) out += ": ";
    out += c->message_;
  }
  return out;
}

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == &kind) return true;
  return false;
}

int Error::errnum() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->errno_ != 0) return e->errno_;
  return 0;
}

Error SystemError(std::string step, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The errno goes on the cause; errnum() still finds it from the outer error and through further
  // wrapping.
  Error cause(text);
  cause.withErrno(errnum);
  return Error(std::move(step), std::move(cause));
}

}  // namespace vorn
