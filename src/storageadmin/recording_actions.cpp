/*
 * Carries out two recording actions for the helper: changing the clip duration and wiping the
 * recordings. Saving the duration takes the camera configuration lock, brings the recorder units
 * up to date, writes the settings file and then restarts recorders, in that order. Clearing
 * empties the recordings folder on each of two volumes and adds up what was removed. Failures are
 * logged in detail, apart from those of the lock and the restarts, while the Result carries a
 * plain sentence.
 */
#include "storageadmin/recording_actions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "files/error_kinds.hpp"
#include "files/file_lock.hpp"
#include "json/encode.hpp"
#include "log/log.hpp"
#include "mounted/confined_root.hpp"
#include "platform/paths.hpp"
#include "recorder/clip_settings.hpp"
#include "storageadmin/camera_config.hpp"
#include "storageadmin/managed_file.hpp"
#include "storageadmin/recorder_units.hpp"
#include "storageadmin/recordings_preparation.hpp"
#include "storageadmin/systemctl.hpp"

namespace vorn::storageadmin {

namespace paths = platform::paths;
using namespace std::chrono_literals;

namespace {

// Fills Result by position, with no configuration, no reconciled cameras and denied left false.
Result answer(std::string message, bool ok) { return Result{{}, {}, std::move(message), ok, false}; }

}  // namespace

Result saveClipSettings(const platform::System& sys, int minutes) {
  // The lock is shared with camera changes and kept in a local until the function returns, so it
  // also covers the restarts.
  auto lock = files::TryLock(sys.path(paths::CameraConfigLock));
  if (!lock) {
    if (lock.error().is(files::LockBusy)) return answer("Another camera change is in progress. Try again shortly.", false);
    return answer("Recording settings are unavailable.", false);
  }
  // Done before the setting is written, so a failure here leaves the old duration in place.
  if (auto st = ensureRecordingCommand(sys); !st) {
    log::Printf("update recorder service: {}", st.error().text());
    return answer("Could not update the recorder service.", false);
  }
  // This is the recorder's own ClipSettings, not the request record of the same name. The minutes
  // are written as given, so the caller has to have checked them.
  const std::string encoded = json::Encode(recorder::ClipSettings{minutes}.toJson().value());
  if (auto st = installManagedFile(sys.path(paths::RecordingSettings), encoded); !st) {
    log::Printf("save clip duration: {}", st.error().text());
    return answer("Could not save the clip duration.", false);
  }

  // One limit of 12 seconds covers the reload and all restarts together, not each command.
  const auto ctx = tasks::Context::background().withTimeout(12s);
  // The new duration is already on disk by now, so the message says it was saved although ok is
  // false.
  if (auto st = runSystemctl(sys, ctx, {"daemon-reload"}); !st) {
    log::Printf("reload recording settings: {}", st.error().text());
    return answer("Duration saved. Recorder service reload could not complete.", false);
  }
  // Only running recorders restart, and nothing waits for them.
  for (const auto& name : configuredCameras(sys)) (void)runSystemctl(sys, ctx, {"--no-block", "try-restart", recorderUnit(name)});
  (void)runSystemctl(sys, ctx, {"--no-block", "try-restart", "korvel-vorn-record@*.service"});
  return answer("Clip duration saved for all cameras. Recorders are restarting.", true);
}

// Empties the directory but keeps it, and returns how many direct entries were removed. A missing
// directory counts as 0 and is no error.
vorn::Result<size_t> clearRecordingsDir(const std::string& path) {
  struct stat st;
  // lstat looks at the path itself, so a link to a directory fails the S_ISDIR test below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return size_t(0);
    return SystemError("lstat " + path, errno);
  }
  const Error unsafe("unsafe recordings directory " + path);
  if (!S_ISDIR(st.st_mode)) return unsafe;
  // Opened without following a link, so a folder swapped for one since is refused too.
  auto root = mounted::OpenConfined(path);
  if (!root) return root.error();
  // Compares device and inode of the opened directory with those seen by lstat, which catches a
  // different directory put in its place between the two steps.
  auto dot = root->lstat(".");
  if (!dot || dot->st_dev != st.st_dev || dot->st_ino != st.st_ino) return unsafe;

  // Names are collected in full before anything is removed, because deleting while a directory is
  // being read can disturb the listing.
  std::vector<std::string> names;
  auto listing = root->list();
  if (!listing) return listing.error();
  for (;;) {
    auto batch = listing->next(256);
    if (!batch) return batch.error();
    if (batch->empty()) break;
    for (auto& e : *batch)
      if (e.name.find('/') == std::string::npos) names.push_back(std::move(e.name));
  }
  listing->close();
  std::sort(names.begin(), names.end());
  size_t removed = 0;
  for (const auto& n : names) {
    // A link among them goes itself; its target stays.
    if (auto r = root->removeAll(n); !r) return r.error();
    ++removed;
  }
  return removed;
}

Result clearRecordings(const platform::System& sys) {
  size_t total = 0;
  for (auto base : {paths::RecordingsVolume, paths::SharedRecordingsVolume}) {
    auto n = clearRecordingsDir(sys.path(base) + "/" + RecordingsFolder);
    if (!n) {
      log::Printf("clear recordings: {}", n.error().text());
      return answer("Unable to clear recordings safely. Operating system files remain untouched.", false);
    }
    // If the first volume held 3 entries and the second has no folder, the total is 3 + 0 = 3. An
    // error on the second volume returns before this line, with the first already emptied.
    total += *n;
  }
  return answer(fmt::format("Recordings cleared ({} recording folders wiped). Korvel Vorn OS and settings remain untouched.",
                            total),
                true);
}

}  // namespace vorn::storageadmin
