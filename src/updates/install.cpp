/*
 * Switches the backend executable in an order that keeps a way back at each point: verified copy,
 * backup link, pending state, rename, check, settled state. The pending flag on disk links the two
 * entry points: the install sets it before touching the target and clears it last, and recovery
 * acts only when it is set. No lock is taken here, so the caller must keep installs and recoveries
 * from overlapping.
 */
#include "updates/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/read_file.hpp"
#include "files/unique_fd.hpp"
#include "updates/install_state.hpp"
#include "updates/release.hpp"
#include "updates/stage.hpp"

namespace vorn::updates {
namespace {

// "/opt/app" gives "/opt", "/app" gives "/" and a bare "app" gives ".".
std::string dirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int linkRetrying(const std::string& from, const std::string& to) {
  int rc;
  do rc = ::link(from.c_str(), to.c_str());
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Steps 4 to 11: the file work of one install, its check and the settled state.
Status installBinary(const platform::System& sys, const tasks::Context& ctx, const InstallRequest& req,
                     const Manifest& m, InstallState state) {
  auto step = [&](InstallStep s) -> Status { return req.afterStep ? req.afterStep(s) : Status(); };
  // The temporary file must share the target's directory, because rename is atomic only within one
  // filesystem.
  const std::string dir = dirOf(req.target);
  files::UniqueFd in(::open(req.artifactPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return SystemError("open " + req.artifactPath, errno);
  std::string tmp = dir + "/.vorn-update-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("create temporary executable in " + dir, errno);
  files::UniqueFd out(fd);
  bool renamed = false;
  // Removes the temporary file on every return before the rename; afterwards that name no longer
  // exists.
  struct Cleanup {
    const std::string& path;
    bool& done;
    ~Cleanup() {
      if (!done) ::unlink(path.c_str());
    }
  } cleanup{tmp, renamed};
  if (auto st = step(InstallStep::TempCreated); !st) return st;

  VerifiedCopy copy(out.get(), m);
  if (auto st = copy.copyFrom(in.get()); !st) return st;
  // mkostemp creates the file with mode 0600, so it couldn't be executed as it is.
  if (::fchmod(out.get(), 0755) != 0) return SystemError("chmod " + tmp, errno);
  if (::fsync(out.get()) != 0) return SystemError("sync " + tmp, errno);
  // release keeps UniqueFd from closing the descriptor again. It must be closed before the
  // restart, since Linux refuses to execute a file that is open for writing.
  if (::close(out.release()) != 0) return SystemError("close " + tmp, errno);
  if (auto st = step(InstallStep::Copied); !st) return st;

  const std::string previous = req.target + ".previous";
  // link fails if the name exists, so the backup of an earlier install has to go first.
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return SystemError("remove " + previous, errno);
  if (linkRetrying(req.target, previous) != 0) return SystemError("back up " + req.target, errno);
  if (auto st = SyncDir(dir); !st) return st;
  if (auto st = step(InstallStep::BackupLinked); !st) return st;

  // Written before the rename, with the old sequence kept. A crash between the two merely makes
  // recovery restore the executable that is still there.
  state.pending = true;
  if (auto st = WriteState(req.statePath, state); !st) return st;
  if (auto st = step(InstallStep::PendingWritten); !st) return st;

  if (::rename(tmp.c_str(), req.target.c_str()) != 0) return SystemError("replace " + req.target, errno);
  renamed = true;
  if (auto st = SyncDir(dir); !st) return st;
  if (auto st = step(InstallStep::Switched); !st) return st;

  // A missing check counts as passed. On failure the files are rolled back here, but restarting
  // the old backend is left to the caller.
  if (auto st = req.check ? req.check(ctx) : Status(); !st) {
    Error failed("new backend failed its health check", st.error());
    auto rolled = RecoverInstall(req.target, req.statePath);
    if (!rolled) return Error(failed.text() + "\n" + rolled.error().text());
    return failed;
  }
  if (auto st = step(InstallStep::Checked); !st) return st;

  // This write commits the install. If it fails while the pending state is still on disk, the next
  // RecoverInstall undoes even a healthy release.
  InstallState done;
  done.sequence = m.sequence;
  done.pending = false;
  done.bootId = BootID(sys);
  done.installedAt = sys.now();
  return WriteState(req.statePath, done);
}

}  // namespace

Status InstallBackend(const platform::System& sys, const tasks::Context& ctx, const InstallRequest& req) {
  auto step = [&](InstallStep s) -> Status { return req.afterStep ? req.afterStep(s) : Status(); };
  auto envelope = files::ReadFile(req.manifestPath, MaxManifest);
  if (!envelope) return Error("unable to read release manifest", envelope.error());
  if (auto st = step(InstallStep::ManifestRead); !st) return st;
  auto m = verify(*envelope, req.publicKey, "backend", req.minimum, req.channel);
  if (!m) return m.error();
  if (auto st = step(InstallStep::Verified); !st) return st;
  InstallState state;
  if (auto st = ReadInstallState(req.statePath, state); !st) return st;
  // Compares with what is recorded as installed, whatever minimum the caller gave: state 7 refuses
  // release 7 and accepts 8.
  if (state.pending || state.sequence >= m->sequence)
    return Error("release sequence is not newer or an installation is pending");
  if (auto st = step(InstallStep::StateChecked); !st) return st;
  return installBinary(sys, ctx, req, *m, state);
}

Result<bool> RecoverInstall(const std::string& target, const std::string& statePath) {
  InstallState state;
  if (auto st = ReadInstallState(statePath, state); !st) return st.error();
  if (!state.pending) return false;
  // Renaming a second link, not ".previous" itself, keeps the backup, so an interrupted recovery
  // can simply run again.
  const std::string restore = target + ".restore";
  const std::string previous = target + ".previous";
  // A leftover is possible even after success: rename does nothing when both names already link to
  // the same file.
  if (::unlink(restore.c_str()) != 0 && errno != ENOENT) return SystemError("remove " + restore, errno);
  if (linkRetrying(previous, restore) != 0) {
    const int e = errno;
    ::unlink(restore.c_str());
    return SystemError("link " + previous, e);
  }
  if (::rename(restore.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(restore.c_str());
    return SystemError("restore " + target, e);
  }
  if (auto st = SyncDir(dirOf(target)); !st) return st.error();
  // Cleared only after the directory is synced; otherwise a crash could lose the restored name yet
  // keep the settled state.
  state.pending = false;
  if (auto st = WriteState(statePath, state); !st) return st.error();
  return true;
}

}  // namespace vorn::updates
