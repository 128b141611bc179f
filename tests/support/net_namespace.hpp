#pragma once
// Tests that need a camera on a private LAN address run twice: the outer test re-runs one
// test of the same binary under `unshare --net`, and only that inner run gives its own
// loopback device a private address, in a network namespace that disappears with it.
#include <chrono>
#include <string>

#include "support/mount_namespace.hpp"

namespace vorn::testing {

// The identity of this process's network namespace ("net:[4026531840]").
std::string networkNamespace();

// Runs `--gtest_filter=<innerTest>` of this binary in a private network namespace; `flag`
// in its environment holds the outer network namespace's identity.
InnerRun runInPrivateNetworkNamespace(const char* flag, const std::string& innerTest, std::chrono::seconds timeout);

// The same in a private mount namespace too, for tests that also mount over real paths.
InnerRun runInPrivateMountAndNetworkNamespace(const char* flag, const std::string& innerTest,
                                              std::chrono::seconds timeout);

// True when this process runs in a namespace made by the outer test of `flag`.
bool insideNetworkNamespaceOf(const char* flag);

// Inside such a namespace: loopback up and `cidr` (e.g. "10.77.16.1/32") added to it.
// False, with a note on standard error, when that is refused.
bool addLoopbackAddress(const std::string& cidr);

}  // namespace vorn::testing
