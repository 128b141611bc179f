// The restore of a phone backup. Steps run in a fixed order and each one that is already
// done is recognised on a later attempt: a storage role that has an fstab entry, a camera
// whose source file holds the saved URL. The marker names the backup being restored, so
// only that same backup may carry on over cameras that exist.
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "files/atomic_file.hpp"
#include "files/directories.hpp"
#include "files/error_kinds.hpp"
#include "files/file_lock.hpp"
#include "files/read_file.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "storageadmin/camera_config.hpp"
#include "storageadmin/configuration_backup.hpp"
#include "storageadmin/recording_actions.hpp"
#include "text/ascii.hpp"
#include "updates/reboot_policy.hpp"

namespace vorn::storageadmin {

namespace paths = platform::paths;

namespace {

// The last flag, denied, stays false here; the answer for a foreign backup is built separately in
// restoreConfiguration.
Result answer(std::string message, bool ok) { return Result{{}, {}, std::move(message), ok, false}; }
Result failed(std::string message) { return answer(std::move(message), false); }

// `expected` failures (a lookup that finds nothing) are not logged.
bool runs(const platform::System& sys, const tasks::Context& ctx, std::string_view program,
          std::vector<std::string> args, bool expected = false) {
  auto run = process::Command{sys.path(program), std::move(args)}.combineOutput().outputLimit(64 << 10).run(ctx);
  // No run result at all is logged even for an expected failure, because it says nothing about
  // what the lookup would have found.
  if (!run) {
    log::Printf("restore: {}: {}", program, run.error().text());
    return false;
  }
  if (!run->success()) {
    // Quiet only when the program ended by itself. A lookup that was stopped, for instance by the
    // time budget, is still logged.
    if (expected && run->stoppedBy == process::Stop::None) return false;
    log::Printf("restore: {}: {}", program, run->status().error().text());
    return false;
  }
  return true;
}

// Removes the marker; a missing one counts as removed.
bool removeMarker(const platform::System& sys) {
  if (::unlink(sys.path(paths::RestorePending).c_str()) == 0 || errno == ENOENT) return true;
  log::Printf("remove restore marker: {}", SystemError("unlink", errno).text());
  return false;
}

// Looks for the role's mount point in fstab, not among mounted file systems, so a disk that is
// assigned but unplugged is not assigned again. A lookup that fails for another reason also leads
// on to the assignment.
Result restoreStorage(const platform::System& sys, const tasks::Context& ctx, const SavedStorage& s) {
  const std::string mountPoint = std::string(paths::StorageRolePrefix) + s.role;
  // A role that has its fstab entry keeps it, whatever volume it names.
  if (runs(sys, ctx, paths::Findmnt, {"--fstab", "--mountpoint", mountPoint}, true)) return answer("", true);
  if (!runs(sys, ctx, paths::AssignStorage, {s.role, s.volume}))
    return failed("Reconnect the previous storage disk, then retry recovery. No disks were formatted.");
  return answer("", true);
}

// Creates the camera when its source cannot be read, and otherwise accepts it only if the URL
// matches. The window and retention of an existing camera are not compared or rewritten.
Result restoreCamera(const platform::System& sys, const tasks::Context& ctx, const SavedCamera& saved) {
  auto source = files::ReadFile(cameraFile(sys, saved.name, ".rtsp"), 64 << 10, files::Links::Refuse);
  if (!source) {
    Camera creation;
    creation.name = saved.name;
    creation.rtsp = saved.rtsp;
    creation.recordingWindow = saved.window;
    creation.retentionDays = saved.retentionDays;
    Result r = configureCamera(sys, ctx, creation);
    if (!r.ok) return r;
  } else if (text::Trim(*source) != saved.rtsp) {
    return failed("Camera settings changed during recovery. Existing settings were kept.");
  }
  // Sent as a separate request after creation, and repeated for a camera that already exists,
  // because an earlier attempt may have stopped between the two requests.
  if (saved.notInstalled) {
    Camera installation;
    installation.name = saved.name;
    installation.editInstallation = true;
    installation.notInstalled = true;
    Result r = configureCamera(sys, ctx, installation);
    if (!r.ok) return r;
  }
  return answer("", true);
}

}  // namespace

// Checks come first, then the marker is written, the settings are applied, and the marker is
// removed last. A failing step returns at once and leaves the marker behind, which is what lets
// the same backup be tried again.
Result restoreConfiguration(const platform::System& sys, const ConfigurationBackup& backup,
                            std::chrono::steady_clock::duration budget) {
  // An invalid backup gets the same denied answer as one whose id differs.
  if (!backup.valid(sys) || backup.hardwareId != hardwareRecoveryID(sys))
    return Result{{}, {}, "This backup belongs to a different server.", false, true};

  // Does not wait for a running restore. The lock is held in this variable until the function
  // returns, so it also covers the comparison and the marker.
  auto lock = files::TryLock(sys.path(paths::RestoreLock));
  if (!lock) {
    if (lock.error().is(files::LockBusy)) return failed("A recovery is already running. Try again shortly.");
    return failed("Recovery lock unavailable.");
  }

  ConfigurationBackup incoming = backup;
  // A copy read during an unfinished restore carries the flag, and one read before it does not.
  // Clearing it gives both the same digest.
  incoming.pendingRestore = false;
  const std::string encoded = encodeBackup(incoming);
  const std::string digest = crypto::Sha256Hex(encoded);
  const std::string markerPath = sys.path(paths::RestorePending);
  auto marker = files::ReadFile(markerPath, 4096, files::Links::Refuse);
  // A marker that is missing or unreadable becomes empty text, which cannot equal a digest of 64
  // digits.
  const std::string named = marker ? *marker : std::string();

  // Without cameras the restore goes ahead whatever the marker names. With cameras it goes ahead
  // only when the marker names this backup; otherwise the current settings must already equal the
  // backup, or the request is refused.
  if (!configuredCameras(sys).empty() && named != digest) {
    Result current = backupConfiguration(sys);
    if (current.ok && current.configuration) {
      // A leftover marker would set this flag in the fresh copy and make equal settings compare as
      // different.
      current.configuration->pendingRestore = false;
      if (encodeBackup(*current.configuration) == encoded) {
        // The settings match in full, so a marker left by another backup no longer describes
        // unfinished work.
        if (!named.empty() && !removeMarker(sys)) return failed("Recovery completion could not be saved.");
        return answer("These camera settings are already restored.", true);
      }
    }
    return failed("This server already has camera settings. Existing settings were kept.");
  }

  if (!files::MakeDirectory(sys.path(paths::EtcDir), 0700, true)) return failed("Recovery storage unavailable.");
  files::WriteOptions o;
  o.mode = 0600;
  // The marker's directory entry must survive a power cut before the first camera is made. Without
  // the marker, a retry would find cameras it cannot account for and refuse to continue.
  o.syncDirectory = true;
  if (auto st = files::WriteReplacing(markerPath, digest, o); !st) {
    log::Printf("write restore marker: {}", st.error().text());
    return failed("Recovery could not start.");
  }

  // One deadline is shared by the commands and camera actions below: if storage takes 200 of the
  // default 300 seconds, 100 remain for the rest.
  const auto ctx = tasks::Context::background().withTimeout(budget);
  // Storage goes first, so a missing disk ends the attempt before a camera has been created.
  for (const auto& s : incoming.storage)
    if (Result r = restoreStorage(sys, ctx, s); !r.ok) return r;
  for (const auto& c : incoming.cameras)
    if (Result r = restoreCamera(sys, ctx, c); !r.ok) return r;
  if (Result r = saveClipSettings(sys, incoming.clipMinutes); !r.ok) return r;
  if (auto st = updates::SaveRebootPolicy(sys, incoming.rebootTime); !st) {
    log::Printf("restore restart schedule: {}", st.error().text());
    return failed("Camera settings restored; restart schedule needs attention.");
  }
  // An empty zone means the backup could not name one, and the present zone is then kept.
  if (!incoming.timezone.empty() && !runs(sys, ctx, paths::Timedatectl, {"set-timezone", incoming.timezone}))
    return failed("Cameras restored; the saved time zone could not be applied. Retry recovery.");
  if (!removeMarker(sys)) return failed("Recovery completion could not be saved. Retry recovery.");
  return answer(fmt::format("Restored {} camera(s), recording preferences and storage assignments.",
                            incoming.cameras.size()),
                true);
}

}  // namespace vorn::storageadmin
