#pragma once
// Replacing the backend executable with a staged, signed release so that a crash at any
// moment leaves the old executable or a pending state that recovery rolls back: a
// hard-link backup, the pending state, an atomic rename, a health check, a rollback.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::updates {

// The steps of an install, each one made durable before the next begins.
enum class InstallStep {
  ManifestRead = 1,
  Verified,
  StateChecked,
  TempCreated,
  Copied,
  BackupLinked,
  PendingWritten,
  Switched,
  Checked,
};

// Seam for tests: called after every step; an error stops the install right there, as a
// power cut would (nothing is cleaned up or rolled back).
using StepHook = std::function<Status(InstallStep)>;
using HealthCheck = std::function<Status(const tasks::Context&)>;

struct InstallRequest {
  std::string publicKey;
  std::string manifestPath;
  std::string artifactPath;
  std::string channel;
  std::string target;
  std::string statePath;
  std::uint64_t minimum = 0;
  HealthCheck check;
  StepHook afterStep;
};

Status InstallBackend(const platform::System& sys, const tasks::Context& ctx, const InstallRequest& req);

// Rolls a pending install back to the target's ".previous" link. True when it rolled back.
Result<bool> RecoverInstall(const std::string& target, const std::string& statePath);

}  // namespace vorn::updates
