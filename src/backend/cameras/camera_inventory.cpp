/*
 * Builds the list of cameras from the runtime directories under /run and answers it as JSON.
 * Directory names give the camera names; marker files, preview images, the playlist and the
 * preview socket in each directory give its state, judged mostly by how recently they were
 * modified. cameraGroups then adds the device fields to the finished list. The file helpers here
 * are shared: device.json is opened through openRegular too, and a camera's online state comes
 * from the same openLiveFrame that hands out its preview image.
 */
#include "backend/cameras/camera_inventory.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "backend/cameras/camera_groups.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/encode.hpp"
#include "platform/paths.hpp"
#include "recorder/live_directory.hpp"
#include "recorder/recordings_layout.hpp"

namespace vorn::backend {
namespace {
namespace paths = platform::paths;
using namespace std::chrono_literals;

using recorder::NotInstalledMarker;
using recorder::RecordingMarker;
using recorder::StorageBlockedMarker;
using recorder::VideoLossMarker;
constexpr std::string_view WidescreenMarker = recorder::PreviewWidescreenMarker;
constexpr std::string_view PreviewSocket = recorder::PreviewSocketFile;
constexpr std::string_view MainImage = recorder::MainPreviewFile;
constexpr std::string_view GridImage = recorder::SubPreviewFile;
constexpr std::string_view GridPlaylist = recorder::GridPlaylistFile;

constexpr auto FreshImage = 5s;        // at most this old
constexpr auto FreshPlaylist = 12s;    // younger than this
constexpr auto FreshHeartbeat = 120s;  // recording marker, at most
constexpr auto FreshStorageBlock = 60s;

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  p.push_back('/');
  p.append(name);
  return p;
}

// Seconds and nanoseconds are added before the cast, so the limits compare against the full file
// time, not whole seconds.
platform::System::WallClock::time_point modTime(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return platform::System::WallClock::time_point(
      std::chrono::duration_cast<platform::System::WallClock::duration>(since));
}

// A file stamped ahead of the clock has a negative age and so passes the freshness limits.
auto age(const platform::System& sys, const struct stat& st) { return sys.now() - modTime(st); }

// A marker passes when it is a regular file (link not followed) modified at most `limit` ago.
bool markerFresh(const platform::System& sys, const std::string& dir, std::string_view name,
                 platform::System::WallClock::duration limit) {
  struct stat st {};
  if (::lstat(join(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return age(sys, st) <= limit;
}

bool regularNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Follows links, unlike regularNoFollow, and accepts an entry of any type; a link without a target
// counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Some file systems report no entry type, so lstat decides for DT_UNKNOWN. A link to a directory
// is refused on both paths.
bool isDirectoryEntry(const std::string& parent, const struct dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::lstat(join(parent, e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<OpenFile> freshImage(const platform::System& sys, const std::string& dir, std::string_view name,
                                   off_t minBytes) {
  auto f = openRegular(join(dir, name));
  if (!f) return std::nullopt;
  // Size and age come from the open descriptor, so they describe the very file that is returned
  // even if the recorder replaces the name meanwhile.
  if (f->info.st_size < minBytes || age(sys, f->info) > FreshImage) return std::nullopt;
  return f;
}

}  // namespace

const patterns::Pattern& recordingCamera() {
  static const patterns::Pattern p(recorder::CameraNameExpression);
  return p;
}

json::Object liveCamera::toJson() const {
  // Name and online are written for every camera; the other keys are left out when empty, zero or
  // false, so a reader must take a missing key as that default.
  return json::Object()
      .whenNotEmpty("deviceId", DeviceID)
      .whenNotEmpty("deviceName", DeviceName)
      .whenNotEmpty("deviceAddress", DeviceAddress)
      .whenNotEmpty("channel", Channel)
      .always("name", Name)
      .whenTrue("directVideo", DirectVideo)
      .whenTrue("widescreen", Widescreen)
      .always("online", Online)
      .whenTrue("recording", Recording)
      .whenTrue("storageBlocked", StorageBlocked)
      .whenTrue("notInstalled", NotInstalled)
      .whenTrue("videoLost", VideoLost);
}

std::string liveCamerasJson(const std::vector<liveCamera>& cameras) {
  json::Value list = json::Value::array();
  for (const liveCamera& c : cameras) list.push_back(c.toJson().value());
  return json::Encode(list);
}

std::string cameraRuntime(const platform::System& sys, std::string_view camera) {
  // This check keeps a slash or ".." out of the path built below, since the pattern admits just
  // lower-case letters, digits and hyphens. Callers must test for the empty result before joining
  // a file name to it, or they would look in the root directory.
  if (!recordingCamera().matches(camera)) return {};
  std::string absolute(paths::CameraRuntimePrefix);
  absolute.append(camera);
  return sys.path(absolute);
}

bool cameraRuntimeFlag(const platform::System& sys, std::string_view camera, std::string_view flag) {
  std::string dir = cameraRuntime(sys, camera);
  if (dir.empty()) return false;
  return regularNoFollow(join(dir, flag));
}

bool directPreview(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  return ::stat(join(dir, PreviewSocket).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool livePlaylistReady(const platform::System& sys, const std::string& dir, std::string_view name) {
  struct stat st {};
  if (::stat(join(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  // Strictly younger: a playlist exactly 12 s old is not ready, while an image exactly 5 s old
  // still counts as fresh.
  return age(sys, st) < FreshPlaylist;
}

std::optional<OpenFile> openRegular(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // O_NOFOLLOW: a link in a runtime directory never serves a file from elsewhere.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  OpenFile f;
  // The descriptor gets its owner before fstat, so the refusal below does not leak it.
  f.fd.reset(fd);
  if (::fstat(fd, &f.info) != 0 || !S_ISREG(f.info.st_mode)) return std::nullopt;
  return f;
}

std::optional<OpenFile> openLiveFrame(const platform::System& sys, std::string_view camera, bool main) {
  std::string dir = cameraRuntime(sys, camera);
  if (dir.empty()) return std::nullopt;
  // These markers win over any image, so a frame left from before the signal was lost is not shown
  // as live.
  if (regularNoFollow(join(dir, NotInstalledMarker)) || regularNoFollow(join(dir, VideoLossMarker))) return std::nullopt;
  struct Candidate {
    std::string_view name;
    off_t minBytes;
  };
  // The order is the preference and the first fresh image wins. In the grid view a latest-sub.jpg
  // of 500 bytes is passed over, and latest.jpg is tried with its own limit of 1 byte.
  const Candidate mainFirst[] = {{MainImage, 1}, {GridImage, 1024}};
  const Candidate gridFirst[] = {{GridImage, 1024}, {MainImage, 1}};
  for (const Candidate& c : main ? mainFirst : gridFirst)
    if (auto f = freshImage(sys, dir, c.name, c.minBytes)) return f;
  return std::nullopt;
}

Result<std::vector<liveCamera>> cameraInventory(const platform::System& sys, const std::string& stateDirectory) {
  std::string run = sys.path(paths::RunDir);
  // The runtime prefix without the run directory and its slash, to compare with bare entry names;
  // the + 1 is that slash.
  std::string_view prefix = paths::CameraRuntimePrefix.substr(paths::RunDir.size() + 1);
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(run.c_str());
    if (!d) return SystemError("open " + std::string(paths::RunDir), errno);
    // readdir returns null both at the end and on failure. Clearing errno first is what tells the
    // two apart after the loop.
    errno = 0;
    while (const struct dirent* e = ::readdir(d)) {
      std::string_view entry(e->d_name);
      if (entry.substr(0, prefix.size()) != prefix) continue;
      std::string_view name = entry.substr(prefix.size());
      // Entries with the prefix but an invalid camera name, or that are not directories, are
      // skipped without an error.
      if (!recordingCamera().matches(name) || !isDirectoryEntry(run, e)) continue;
      names.emplace_back(name);
    }
    // Saved before closedir, which may change errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) return SystemError("read " + std::string(paths::RunDir), err);
  }
  // readdir promises no order; sorting keeps the list stable between calls.
  std::sort(names.begin(), names.end());

  std::vector<liveCamera> cameras;
  cameras.reserve(names.size());
  for (const std::string& name : names) {
    std::string dir = cameraRuntime(sys, name);
    liveCamera c;
    c.Name = name;
    c.DirectVideo = directPreview(dir);
    // The image is opened just to learn whether a fresh one exists, and is closed again at the end
    // of the statement.
    c.Online = openLiveFrame(sys, name, false).has_value();
    // A camera with a preview socket may have no fresh image, so a recent grid playlist also shows
    // that it is online.
    if (!c.Online && c.DirectVideo) c.Online = livePlaylistReady(sys, dir, GridPlaylist);
    c.NotInstalled = regularNoFollow(join(dir, NotInstalledMarker));
    c.VideoLost = regularNoFollow(join(dir, VideoLossMarker));
    c.Widescreen = c.DirectVideo && exists(join(dir, WidescreenMarker));
    c.StorageBlocked = markerFresh(sys, dir, StorageBlockedMarker, FreshStorageBlock);
    // With a fresh storage block the heartbeat is not consulted: Recording stays false, and Online
    // rests on the image or playlist alone.
    if (!c.StorageBlocked) {
      bool heartbeat = markerFresh(sys, dir, RecordingMarker, FreshHeartbeat);
      // Online must be settled before Recording, which depends on it. A heartbeat makes a camera
      // online when it also has the preview socket; without the socket and without a fresh image,
      // a heartbeat alone gives neither.
      c.Online = c.Online || (c.DirectVideo && heartbeat);
      c.Recording = c.Online && heartbeat;
    }
    // Has to come last, since the playlist or the heartbeat may have set Online above despite
    // these markers.
    if (c.NotInstalled || c.VideoLost) c.Online = c.Recording = false;
    cameras.push_back(std::move(c));
  }
  cameraGroups(sys, stateDirectory, cameras);
  return cameras;
}

Result<std::vector<liveCamera>> liveCameras(const platform::System& sys, const std::string& stateDirectory) {
  auto all = cameraInventory(sys, stateDirectory);
  if (!all) return all.error();
  std::vector<liveCamera> out;
  for (liveCamera& c : *all)
    if (!c.NotInstalled) out.push_back(std::move(c));
  return out;
}

http::Handler listLiveCameras(const platform::System& sys, std::string stateDirectory) {
  // `sys` is held by reference and must outlive the handler; the state directory is the handler's
  // own.
  return [&sys, stateDirectory = std::move(stateDirectory)](http::ResponseWriter& w, http::Request& r) {
    // Any other value, such as "true", gives the list without the not-installed cameras.
    bool all = r.hasQuery("includeNotInstalled") && r.query("includeNotInstalled") == "1";
    auto list = all ? cameraInventory(sys, stateDirectory) : liveCameras(sys, stateDirectory);
    if (!list) {
      // Reached when the run directory cannot be opened or read; a readable one without cameras
      // answers 200 with an empty array.
      http::WriteError(w, 503, "Camera status unavailable.");
      return;
    }
    std::string body = liveCamerasJson(*list);
    body.push_back('\n');
    http::WriteJson(w, 200, std::string_view(body));
  };
}

}  // namespace vorn::backend
