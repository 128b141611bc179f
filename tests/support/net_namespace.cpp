/*
 * Adds a new network namespace to the re-run of a test and lets the inner run recognise it. The
 * outer namespace's identity travels in a second variable, named after the flag with "_NET" added,
 * which the child inherits from this process.
 */
#include "support/net_namespace.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "process/command.hpp"

namespace vorn::testing {

std::string networkNamespace() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/ns/net", ec).string();
}

namespace {

InnerRun runWithOwnNetwork(std::vector<std::string> unshareArgs, const char* flag, const std::string& innerTest,
                           std::chrono::seconds timeout) {
  // The flag carries the outer network namespace, so the inner run can tell it is elsewhere.
  ::setenv((std::string(flag) + "_NET").c_str(), networkNamespace().c_str(), 1);
  // Options must precede the program, which runUnshared appends after them.
  unshareArgs.push_back("--net");
  return runUnshared(unshareArgs, flag, innerTest, timeout);
}

}  // namespace

InnerRun runInPrivateNetworkNamespace(const char* flag, const std::string& innerTest, std::chrono::seconds timeout) {
  // The mount namespace stays the outer run's here, so inPrivateMountNamespace is false in such a
  // test.
  return runWithOwnNetwork({}, flag, innerTest, timeout);
}

InnerRun runInPrivateMountAndNetworkNamespace(const char* flag, const std::string& innerTest,
                                              std::chrono::seconds timeout) {
  return runWithOwnNetwork({"--mount", "--propagation", "private"}, flag, innerTest, timeout);
}

bool insideNetworkNamespaceOf(const char* flag) {
  const char* outer = std::getenv((std::string(flag) + "_NET").c_str());
  // The outer process also has the "_NET" variable once it has started an inner run, so its
  // presence proves nothing; the differing namespace does.
  return outer && std::getenv(flag) && networkNamespace() != outer;
}

bool addLoopbackAddress(const std::string& cidr) {
  // A new network namespace starts with loopback down, so the address alone would not be usable
  // until the second command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"addr", "add", cidr, "dev", "lo"},
                                               std::vector<std::string>{"link", "set", "lo", "up"}}) {
    auto run = process::Command("/usr/sbin/ip", args).combineOutput().timeout(std::chrono::seconds(10)).run(tasks::Context());
    if (!process::Check(run)) {
      // A command that ran shows its own output; one that gave no result shows the error's text.
      std::fprintf(stderr, "ip %s: %s\n", args[0].c_str(), run ? run->out.c_str() : run.error().text().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace vorn::testing
