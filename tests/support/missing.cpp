/*
 * Only the exact value "true" counts as CI; "1" or an unset variable does not.
 */
#include "support/missing.hpp"

#include <cstdlib>
#include <string_view>

namespace vorn::testing {

bool underCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace vorn::testing
