/*
 * Creates, edits and deletes cameras as files plus one systemd unit each, and turns each outcome
 * into a message with an ok flag. configureCamera takes the lock and picks one action from the
 * request's flags. Policy, installation and source edits all end in changeCameraConfig, which
 * checks that the camera's ".rtsp" exists, replaces one file and restarts a running recorder.
 * Creation and deletion run their own file and systemctl steps. Creations and edits write files
 * before touching the recorder, so a failed start or restart leaves the new settings on disk.
 */
#include "storageadmin/camera_config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "files/atomic_file.hpp"
#include "files/directories.hpp"
#include "files/error_kinds.hpp"
#include "files/file_lock.hpp"
#include "files/read_file.hpp"
#include "log/log.hpp"
#include "mounted/confined_root.hpp"
#include "platform/paths.hpp"
#include "storageadmin/recordings_preparation.hpp"
#include "storageadmin/systemctl.hpp"

namespace vorn::storageadmin {

namespace paths = platform::paths;

namespace {

// Camera files are a few lines; this only bounds a file that is not one.
constexpr size_t MaxCameraFile = 64 << 10;

Result answer(std::string message, bool ok) { return Result{{}, {}, std::move(message), ok, false}; }
Result failed(std::string message) { return answer(std::move(message), false); }

// Splits on newlines and keeps empty pieces: "a\nb\n" gives "a", "b" and "", and empty text gives
// one empty piece. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A camera file's text, empty when there is none. A link is never followed: it fails to
// read like any other unreadable file.
vorn::Result<std::string> readCameraFile(const std::string& path) {
  auto text = files::ReadFile(path, MaxCameraFile, files::Links::Refuse);
  // Only absence becomes empty text. Other failures go back to the caller, which then refuses the
  // edit instead of rewriting the policy without the lines it could not read.
  if (!text && text.error().is(files::NotFound)) return std::string();
  return text;
}

constexpr std::string_view NotInstalledKey = "VORN_CAMERA_NOT_INSTALLED=";

Result create(const platform::System& sys, const tasks::Context& ctx, const Camera& c) {
  const std::string rtsp = cameraFile(sys, c.name, ".rtsp");
  struct stat st;
  // Any entry of that name counts as taken, even a dangling link, since lstat does not follow it.
  // Errors other than ENOENT refuse too, because they leave open whether the camera exists.
  if (::lstat(rtsp.c_str(), &st) == 0 || errno != ENOENT)
    return failed("That camera ID is already in use or its configuration is inaccessible.");
  // Runs before the first camera file is written, so a failure here leaves no half-made camera.
  if (auto prepared = prepareRecordings(sys, ctx); !prepared) return failed(prepared.error().message());
  if (!files::MakeDirectory(sys.path(paths::CamerasDir), 0700, true))
    return failed("Unable to prepare the camera configuration directory.");

  const std::string conf = cameraFile(sys, c.name, ".conf");
  const bool withConf = !c.recordingWindow.empty() || c.retentionDays;
  if (withConf) {
    const std::string content =
        "VORN_RECORD_WINDOW=" + c.recordingWindow + "\nVORN_RETENTION_DAYS=" + c.retention() + "\n";
    if (!publishConfig(conf, content, false))
      return failed("Unable to save recording settings. Check for an existing camera configuration.");
  }
  // The ".rtsp" file goes last because its presence is what makes the camera count as configured;
  // by then its settings are in place.
  if (!publishConfig(rtsp, c.rtsp + "\n", false)) {
    // Takes back the ".conf" written just above. Left behind, it would block the next attempt,
    // since creation does not publish over an existing file.
    if (withConf) ::unlink(conf.c_str());
    return failed("Unable to save the credential. Check whether the camera ID is already in use.");
  }
  // The camera stays saved even if this fails, so repeating the creation would be refused as an ID
  // in use.
  if (auto st = runSystemctl(sys, ctx, {"enable", "--now", recorderUnit(c.name)}); !st) {
    log::Printf("start recorder for {}: {}", c.name, st.error().text());
    return failed("Camera saved, but the recorder did not confirm startup. Check the camera service before retrying.");
  }
  return answer("Camera saved and recorder started. Open Live View to check the feed.", true);
}

Result changePolicy(const platform::System& sys, const tasks::Context& ctx, const Camera& c) {
  const std::string policy = cameraFile(sys, c.name, ".policy");
  std::string content = "VORN_RECORD_WINDOW=" + c.recordingWindow + "\nVORN_RETENTION_DAYS=" + c.retention() + "\n";
  // The installation mark is the one setting a policy change keeps.
  auto old = readCameraFile(policy);
  if (!old) return failed("Camera settings could not be read.");
  // Carries over the mark as it stood, if there was one. The old window and retention lines are
  // dropped, as `content` already holds the new ones.
  for (auto line : lines(*old))
    if (startsWith(line, NotInstalledKey)) (content += line) += '\n';
  return changeCameraConfig(sys, ctx, c.name, cameraFile(sys, c.name, ".rtsp"), policy, content,
                            "Recording settings");
}

Result changeInstallation(const platform::System& sys, const tasks::Context& ctx, const Camera& c) {
  const std::string policy = cameraFile(sys, c.name, ".policy");
  auto old = readCameraFile(policy);
  if (!old) return failed("Camera settings could not be read.");
  std::string content;
  // Other settings are kept as written. Skipping empty pieces drops the one after the final
  // newline, which would otherwise add a blank line at each change: "A=1\n" splits into "A=1" and
  // "".
  for (auto line : lines(*old))
    if (!line.empty() && !startsWith(line, NotInstalledKey)) (content += line) += '\n';
  (content += NotInstalledKey) += (c.notInstalled.value_or(false) ? "1\n" : "0\n");
  // The try-restart inside this call leaves a stopped recorder stopped, hence the separate start
  // once the file is saved.
  Result r = changeCameraConfig(sys, ctx, c.name, cameraFile(sys, c.name, ".rtsp"), policy, content,
                                "Camera installation status");
  if (!r.ok) return r;
  // After the restart above, so a stopped recorder starts too.
  if (auto st = runSystemctl(sys, ctx, {"start", recorderUnit(c.name)}); !st) {
    log::Printf("start recorder for {}: {}", c.name, st.error().text());
    return failed("Installation status saved, but the camera service could not start.");
  }
  return r;
}

// A missing entry counts as removed.
bool removedOrAbsent(const Status& st) { return st.ok() || st.error().errnum() == ENOENT; }

// Works from the name alone, without checking that the camera exists, so a deletion that stopped
// halfway can be repeated: files already gone pass as removed.
Result remove(const platform::System& sys, const tasks::Context& ctx, const Camera& c) {
  const std::string unit = recorderUnit(c.name);
  (void)runSystemctl(sys, ctx, {"stop", unit});
  (void)runSystemctl(sys, ctx, {"disable", unit});

  // Every step runs whatever the others gave; only removals that failed for another
  // reason than absence make the answer a failure.
  bool complete = true;
  auto note = [&](const Status& st, std::string_view what) {
    if (removedOrAbsent(st)) return;
    log::Printf("remove camera {} {}: {}", c.name, what, st.error().text());
    complete = false;
  };
  for (auto ext : {".rtsp", ".conf", ".policy"}) {
    const std::string path = cameraFile(sys, c.name, ext);
    Status st;
    if (::unlink(path.c_str()) != 0) st = SystemError("unlink " + path, errno);
    note(st, ext);
  }
  // Trees are removed through confined roots: no link inside them is ever followed.
  auto removeTree = [&](std::string_view base, const std::string& name, std::string_view what) {
    // A base folder that cannot be opened is judged like a failed removal: an error carrying
    // ENOENT is no failure, any other is.
    auto root = mounted::OpenConfined(sys.path(base));
    if (!root) return note(Status(root.error()), what);
    note(root->removeAll(name), what);
  };
  // removeAll takes a name relative to the confined root, so RunDir and the slash after it are cut
  // off the prefix: with a RunDir of "/run", the first 5 characters go.
  removeTree(paths::RunDir, std::string(paths::CameraRuntimePrefix.substr(paths::RunDir.size() + 1)) + c.name,
             "runtime directory");
  if (c.deleteRecordings) {
    removeTree(paths::RecordingsVolume, std::string(RecordingsFolder) + "/" + c.name, "recordings");
    removeTree(paths::SharedRecordingsVolume, std::string(RecordingsFolder) + "/" + c.name, "recordings");
  }
  if (!complete) return failed("The camera could not be removed completely. Check the appliance logs.");
  return answer("Camera permanently removed.", true);
}

}  // namespace

std::vector<std::string> configuredCameras(const platform::System& sys) {
  std::vector<std::string> names;
  DIR* d = ::opendir(sys.path(paths::CamerasDir).c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() >= 5 && n.substr(n.size() - 5) == ".rtsp") names.emplace_back(n.substr(0, n.size() - 5));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string cameraFile(const platform::System& sys, const std::string& name, std::string_view extension) {
  return sys.path(paths::CamerasDir) + "/" + name + std::string(extension);
}

Status publishConfig(const std::string& destination, std::string_view content, bool replace) {
  files::WriteOptions o;
  o.mode = 0600;
  o.tempPrefix = ".camera-";
  o.syncFile = false;
  return replace ? files::WriteReplacing(destination, content, o) : files::PublishNew(destination, content, o);
}

Result changeCameraConfig(const platform::System& sys, const tasks::Context& ctx, const std::string& name,
                          const std::string& rtspPath, const std::string& destination, std::string_view content,
                          std::string_view label) {
  struct stat st;
  // The ".rtsp" file stands for the camera even when another file is being changed; without this
  // check a policy could be saved for a camera that does not exist. A link fails the test, as
  // lstat does not follow it.
  if (::lstat(rtspPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return failed("Camera ID was not found.");
  if (!publishConfig(destination, content, true)) return failed(std::string(label) + " could not be saved.");
  if (auto r = runSystemctl(sys, ctx, {"try-restart", recorderUnit(name)}); !r) {
    log::Printf("restart recorder for {}: {}", name, r.error().text());
    return failed(std::string(label) + " saved, but the recorder did not confirm restart.");
  }
  return answer(std::string(label) + " saved.", true);
}

Result configureCamera(const platform::System& sys, const tasks::Context& ctx, const Camera& camera) {
  // Held until the action returns; a second action is refused at once.
  auto lock = files::TryLock(sys.path(paths::CameraConfigLock));
  if (!lock) {
    if (lock.error().is(files::LockBusy)) return failed("Another camera configuration is in progress. Try again shortly.");
    return failed("Camera configuration is unavailable.");
  }
  // The first flag set decides, so a request for deletion is not also treated as an edit. Creation
  // is what remains when none is set.
  if (camera.deleteCamera) return remove(sys, ctx, camera);
  if (camera.editInstallation) return changeInstallation(sys, ctx, camera);
  if (camera.editPolicy) return changePolicy(sys, ctx, camera);
  if (camera.editSource)
    return changeCameraConfig(sys, ctx, camera.name, cameraFile(sys, camera.name, ".rtsp"),
                              cameraFile(sys, camera.name, ".rtsp"), camera.rtsp + "\n", "Camera source");
  return create(sys, ctx, camera);
}

}  // namespace vorn::storageadmin
