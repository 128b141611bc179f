#pragma once
// End-to-end tests that mount over real paths run twice: the outer test re-runs one test of
// the same binary under `unshare --mount`, and only that inner run mounts, inside a private
// mount namespace that disappears with it.
#include <chrono>
#include <string>
#include <vector>

namespace vorn::testing {

// The identity of this process's mount namespace ("mnt:[4026531841]").
std::string mountNamespace();

// True only in a mount namespace of this process's own: not its parent's (the outer run's),
// not `outer` (the environment's word for it) and, where it can be read, not process 1's.
// A variable set by hand cannot make a test mount over the host's paths.
bool inPrivateMountNamespace(const char* outer);

// A mount for this namespace only; false (and a note on standard error) when refused.
bool mountOrNote(const char* source, const char* target, const char* type, unsigned long flags,
                 const char* data = nullptr);

struct InnerRun {
  bool refused = false;    // namespaces or mounts are refused here: skip with `output`
  bool exitedZero = false;
  bool passedOne = false;  // the inner run reported its one test passed
  std::string output;
};

// Runs `--gtest_filter=<innerTest>` of this binary under /usr/bin/unshare with `unshareArgs`
// (the namespaces to make), with `flag` in its environment holding the outer mount
// namespace's identity.
InnerRun runUnshared(const std::vector<std::string>& unshareArgs, const char* flag, const std::string& innerTest,
                     std::chrono::seconds timeout);

// Runs `--gtest_filter=<innerTest>` of this binary in a private mount namespace, with
// `flag` in its environment holding the outer namespace's identity.
InnerRun runInPrivateMountNamespace(const char* flag, const std::string& innerTest,
                                    std::chrono::seconds timeout);

}  // namespace vorn::testing
