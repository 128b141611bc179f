/*
 * Carries out a restart while holding the install lock, so the install state is read and the
 * request sent with no other lock holder at work. A scheduled call has to pass two gates, a
 * restart being needed and its time having come, and returns success when either is closed. A
 * manual call looks only for an unfinished install. The command wrapper turns the outcome into an
 * exit status.
 */
#include "updates/reboot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/file_lock.hpp"
#include "files/error_kinds.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "updates/install_state.hpp"
#include "updates/reboot_policy.hpp"

namespace vorn::updates {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

const Error UpdateInProgress("software update in progress");

}  // namespace

Status Reboot(const platform::System& sys, const tasks::Context& ctx, bool scheduled) {
  if (::geteuid() != 0) return Error("reboot requires appliance administrator privileges");

  const std::string dir = sys.path(paths::InstallDir);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return UpdateInProgress;
  auto lock = files::TryLock(sys.path(paths::InstallLock), 0600);
  if (!lock) {
    // An install runs: a scheduled restart simply skips this minute.
    if (scheduled && lock.error().is(files::LockBusy)) return {};
    return UpdateInProgress;
  }

  // Read only once the lock is held, so an install taking the same lock cannot change the state
  // between these checks and the restart request.
  InstallState state;
  if (auto st = ReadInstallState(sys.path(paths::InstallStateFile), state); !st) return st;

  if (scheduled) {
    const std::string boot = BootID(sys);
    if (!state.NeedsReboot(boot)) return {};
    auto time = ReadRebootPolicy(sys.path(paths::RebootPolicyFile));
    if (!time) return time.error();
    if (!RebootPolicy{*time}.due(sys.now(), boot, state)) return {};
  } else if (state.pending) {
    return UpdateInProgress;
  }

  // The restart itself is queued in systemd; the lock is given back when this returns.
  auto run = process::Command{sys.path(paths::Systemctl), {"--no-block", "reboot"}}.combineOutput().run(ctx);
  return process::Check(run);
}

int RunRebootDue(const platform::System& sys) {
  const auto ctx = tasks::Context::background().withTimeout(15s);
  if (auto st = Reboot(sys, ctx, true); !st) {
    log::Line(st.error().text());
    return 1;
  }
  return 0;
}

}  // namespace vorn::updates
