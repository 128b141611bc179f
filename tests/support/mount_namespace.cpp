/*
 * Re-runs one test of this binary under unshare and sorts the result into refused, failed or
 * passed by exit status and printed text. The outer run passes its mount namespace's identity in
 * an environment variable, and the inner run compares that with what /proc shows before it mounts
 * anything.
 */
#include "support/mount_namespace.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "process/command.hpp"
#include "support/time_scale.hpp"

namespace vorn::testing {

std::string mountNamespace() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/ns/mnt", ec).string();
}

bool inPrivateMountNamespace(const char* outer) {
  std::error_code ec;
  const std::string own = mountNamespace();
  // The outer run started unshare, which became this process: its parent stays outside.
  const std::string parent =
      std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/mnt", ec).string();
  // An identity that cannot be read counts as not private, so doubt ends in no mounting.
  if (own.empty() || parent.empty() || own == parent || (outer && own == outer)) return false;
  // Process 1's may be unreadable here; where it can be read it must differ too.
  const std::string machine = std::filesystem::read_symlink("/proc/1/ns/mnt", ec).string();
  return machine.empty() || own != machine;
}

bool mountOrNote(const char* source, const char* target, const char* type, unsigned long flags,
                 const char* data) {
  if (::mount(source, target, type, flags, data) == 0) return true;
  std::fprintf(stderr, "mount %s on %s: %s\n", source, target, std::strerror(errno));
  return false;
}

InnerRun runInPrivateMountNamespace(const char* flag, const std::string& innerTest,
                                    std::chrono::seconds timeout) {
  return runUnshared({"--mount", "--propagation", "private"}, flag, innerTest, timeout);
}

InnerRun runUnshared(const std::vector<std::string>& unshareArgs, const char* flag, const std::string& innerTest,
                     std::chrono::seconds timeout) {
  InnerRun inner;
  std::vector<std::string> args = unshareArgs;
  // Resolved here because inside unshare the link would name unshare itself.
  args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  args.push_back("--gtest_filter=" + innerTest);
  auto run = process::Command{"/usr/bin/unshare", std::move(args)}
                 .env(flag, mountNamespace())
                 .combineOutput()
                 .timeout(scaled(timeout))
                 .run(tasks::Context::background());
  // Without a result the flags stay false, so the caller sees a failure with the error's text and
  // not a refusal.
  if (!run.ok()) {
    inner.output = run.error().text();
    return inner;
  }
  inner.output = run->out;
  const std::string& out = inner.output;
  // This message comes from unshare itself, before the test binary has started.
  if (!run->success() && out.find("unshare failed") != std::string::npos) {
    inner.refused = true;
    inner.output = "namespaces are refused here: " + out;
    return inner;
  }
  // A skip counts as a refusal only when nothing failed; a failure beside it must stay visible.
  if (out.find("[  SKIPPED ]") != std::string::npos && out.find("[  FAILED  ]") == std::string::npos) {
    inner.refused = true;
    inner.output = "the inner test was refused here:\n" + out;
    return inner;
  }
  inner.exitedZero = run->success();
  // A filter that matches no test also exits with zero, so the count is checked too. "10 tests"
  // does not match, as the 1 must be followed by a space.
  inner.passedOne = out.find("[  PASSED  ] 1 test") != std::string::npos;
  return inner;
}

}  // namespace vorn::testing
