#pragma once
// The dashboard's read side of the recorder's clips: the recordings directory on the mounted
// volume, clip names and their order, the listing in pages with a cursor, opening one clip
// safely for the per-clip routes, the codec check and the clip length setting.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/route_table.hpp"
#include "backend/recordings/recordings_timeline.hpp"
#include "errors/error.hpp"
#include "files/unique_fd.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/object.hpp"
#include "mounted/confined_root.hpp"
#include "patterns/pattern.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

using ClipTime = std::chrono::system_clock::time_point;

// "^[0-9]{8}T[0-9]{6}Z-[A-Z2-7]+-(C-)?[0-9]{6,}\.mp4$": a completed clip's file name.
const patterns::Pattern& recordingClip();

struct recordedClip {
  std::string Camera;
  std::string Name;
  ClipTime At{};
  std::string TimeKind;  // "estimated-start" or "saved"
  std::int64_t Bytes = 0;

  json::Object toJson() const;
  bool operator==(const recordedClip&) const = default;
};

// Newer first, then camera, then name (byte order): a total order over one volume.
int compareClips(const recordedClip& a, const recordedClip& b);
// The clip's time from its name when it has "-C-" and a valid stamp, else the file's time.
recordedClip describeClip(std::string_view camera, std::string_view name, const struct stat& info);

// A listing cursor: the clip's JSON in base64url without padding.
std::string encodeRecordingCursor(const recordedClip& clip);
// Nothing for a cursor the listing refuses (too long, bad encoding or JSON, zero time,
// invalid camera or clip name).
std::optional<recordedClip> decodeRecordingCursor(std::string_view text);

// "korvel-recordings" of the volume as a root of its own. ENOENT when absent; EINVAL when
// it is anything but a directory (a link included).
Result<mounted::Root> openRecordingDirectory(const mounted::Root& volume);
// The camera directories (not links) whose names are valid, in name order.
Result<std::vector<std::string>> recordingCameraNames(const mounted::Root& recordings);

struct ClipFilter {
  std::optional<recordedClip> after;
  std::optional<ClipTime> from, until;
};

// One camera's clips that pass the filter, merged into `list`, which keeps the first 101
// in order. Checks `ctx` every 128 entries.
Status scanRecordingCamera(const tasks::Context& ctx, const mounted::Root& recordings, const std::string& camera,
                           std::vector<recordedClip>& list, const ClipFilter& filter);
// The first 101 clips in order of the folders `cameras` that pass the filter: a page and
// whether more follow. Only clips that can reach them by their name's time are looked at.
Result<std::vector<recordedClip>> newestRecordings(const tasks::Context& ctx, const mounted::Root& recordings,
                                                   const std::vector<std::string>& cameras, const ClipFilter& filter);

// The recordings volume's mount point through the seam.
std::string recordingsVolumePath(const platform::System& sys);

// One clip opened for a per-clip route.
struct OpenClip {
  std::string camera;
  std::string name;
  files::UniqueFd fd;
  struct stat info {};
  ClipTime modTime() const;
};

// The recordings volume is not mounted or its recordings directory is unusable.
extern const ErrorKind RecordingVolumeUnavailable;
// Opens `camera`/`name` in the mounted volume's recordings without following a link at
// either step (the names are the caller's to check). A missing directory or clip, a link
// or anything but a regular file is an error without that kind.
Result<OpenClip> openRecordingClip(const platform::System& sys, const std::string& camera, const std::string& name);

// Sets "no-store", checks the path values `camera` and `clip` and opens the clip without
// following links; on failure it has answered (404 or 503) and returns nothing.
std::optional<OpenClip> openRecording(const platform::System& sys, http::ResponseWriter& w, http::Request& r);

http::Handler listRecordingCameras(const platform::System& sys);
http::Handler listRecordings(const platform::System& sys);
http::Handler playRecording(const platform::System& sys, std::string stateDirectory);
http::Handler recordingCodec(const platform::System& sys);
http::Handler recordingSettings(const platform::System& sys);

// The recordings library's content rows (listing, clips, thumbnails, compatible playback,
// timeline and bird's-eye view) and its dashboard-only settings rows.
// `sources` gives the timeline's and bird's-eye view's detections (none when empty).
std::vector<RouteRow> RecordingsContentRows(std::function<DetectionSources(RouterState&)> sources = {});
std::vector<RouteRow> RecordingsDashboardRows();

}  // namespace vorn::backend
