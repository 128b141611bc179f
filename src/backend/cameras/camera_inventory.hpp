#pragma once
// The configured cameras and their live state, read afresh on every call from the runtime
// directories the per-camera recorders keep under /run. Nothing is cached: a camera is
// listed exactly as long as its runtime directory exists.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "files/unique_fd.hpp"
#include "http/handler.hpp"
#include "json/object.hpp"
#include "patterns/pattern.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

// "^[a-z0-9][a-z0-9-]{0,47}$": a camera name as the recorder, the helper and the
// recordings layout know it.
const patterns::Pattern& recordingCamera();

// One camera of the inventory. The device fields are filled by cameraGroups.
struct liveCamera {
  std::string DeviceID;
  std::string DeviceName;
  std::string DeviceAddress;
  int Channel = 0;
  std::string Name;
  bool DirectVideo = false;
  bool Widescreen = false;
  bool Online = false;
  bool Recording = false;
  bool StorageBlocked = false;
  bool NotInstalled = false;
  bool VideoLost = false;

  json::Object toJson() const;
  bool operator==(const liveCamera&) const = default;
};

// The JSON array of the list ("[]" when empty), without a line feed.
std::string liveCamerasJson(const std::vector<liveCamera>& cameras);

// The runtime directory of a valid camera name (through the seam), "" for an invalid one.
std::string cameraRuntime(const platform::System& sys, std::string_view camera);
// True when the name is valid and the entry `flag` of its runtime directory is a regular
// file; a link is not followed, so a link is false.
bool cameraRuntimeFlag(const platform::System& sys, std::string_view camera, std::string_view flag);
// True when `dir` is not empty and its preview.sock (links followed) is a socket.
bool directPreview(const std::string& dir);
// The playlist `name` in `dir` is a non-empty regular file modified less than 12 s ago.
bool livePlaylistReady(const platform::System& sys, const std::string& dir, std::string_view name);

// An image or asset opened for serving: the descriptor and its status from that descriptor.
struct OpenFile {
  files::UniqueFd fd;
  struct stat info {};
};

// Opens `path` read-only without blocking (a FIFO in its place does not hang) and returns
// it only when the open descriptor is a regular file.
std::optional<OpenFile> openRegular(const std::string& path);

// The freshest preview image of a camera that is neither not-installed nor video-lost: the
// main view tries latest.jpg then latest-sub.jpg, the grid view the other way round. An
// image is fresh when modified at most 5 s ago and at least 1 byte (latest.jpg) or 1024
// bytes (latest-sub.jpg) long. The caller owns the open file.
std::optional<OpenFile> openLiveFrame(const platform::System& sys, std::string_view camera, bool main);

// Every camera with a runtime directory, in byte order of the names, not-installed ones
// included; the device fields come from cameraGroups with the bound devices of
// `stateDirectory`. The only error is an unreadable /run, with an empty list.
Result<std::vector<liveCamera>> cameraInventory(const platform::System& sys, const std::string& stateDirectory);
// cameraInventory without the not-installed cameras.
Result<std::vector<liveCamera>> liveCameras(const platform::System& sys, const std::string& stateDirectory);

// GET /api/cameras: the live cameras, or the whole inventory with includeNotInstalled=1.
http::Handler listLiveCameras(const platform::System& sys, std::string stateDirectory);

}  // namespace vorn::backend
