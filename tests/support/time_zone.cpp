/*
 * An empty old_ means TZ was unset, so the destructor removes it again; tzset follows each change
 * to refresh the C library's zone.
 */
#include "support/time_zone.hpp"

#include <cstdlib>
#include <ctime>

namespace vorn::testing {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  set(tz);
}

ScopedTimeZone::~ScopedTimeZone() {
  if (old_) ::setenv("TZ", old_->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

void ScopedTimeZone::set(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

}  // namespace vorn::testing
