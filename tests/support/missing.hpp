#pragma once
// A test that cannot run here for want of a tool, root or namespaces: skipped on a
// developer's machine, failed under CI (CI=true), where a quiet skip would count a security
// check that never ran as passed.
//   if (::access("/usr/bin/zbarimg", X_OK) != 0) VORN_SKIP_MISSING() << "zbarimg is not installed";
#include <gtest/gtest.h>

namespace vorn::testing {

bool underCI();

}  // namespace vorn::testing

#define VORN_SKIP_MISSING()                                                                                         \
  return ::testing::internal::AssertHelper(::vorn::testing::underCI() ? ::testing::TestPartResult::kFatalFailure      \
                                                                      : ::testing::TestPartResult::kSkip,             \
                                           __FILE__, __LINE__,                                                        \
                                           ::vorn::testing::underCI() ? "must run under CI but cannot here" : "") =   \
      ::testing::Message()
