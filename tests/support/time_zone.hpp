#pragma once
// Pins the process's local time zone (TZ) for a scope and puts back what was there, even
// when an assertion ends the test early, so later tests in the binary see the zone they
// were started with.
#include <optional>
#include <string>

namespace vorn::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  // Moves to another zone; the one from before the first stays the one put back.
  void set(const char* tz);

 private:
  std::optional<std::string> old_;
};

}  // namespace vorn::testing
