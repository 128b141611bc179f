#pragma once
// A private mount and network namespace for the whole test process, entered before main
// (unshare(2) needs a single thread): what it mounts and every port on its loopback are
// its own, so stand-ins can stop and start again on the same port and take fixed ports.
#include <string>

namespace vorn::testing {

// Empty once the process is in namespaces of its own with loopback up, else why not.
std::string enterPrivateNetworkAndMounts();
// True after enterPrivateNetworkAndMounts succeeded, or when this process's network
// namespace is readably not the one of process 1.
bool inPrivateNetwork();
// Brings up loopback in this thread's network namespace (a new one has it down).
bool bringUpLoopback();

}  // namespace vorn::testing
