#pragma once
// The media volume: the owner's photos, videos and audio, browsed and served to the dashboard
// and to paired apps. Everything on it is outside input, so paths are checked as text and then
// walked one folder at a time without following links.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/route_table.hpp"
#include "errors/error.hpp"
#include "files/unique_fd.hpp"
#include "http/handler.hpp"
#include "mounted/confined_root.hpp"
#include "platform/system.hpp"
#include "tasks/slots.hpp"

namespace vorn::backend {

// The MIME type of the last element's extension (lowered), "" when not a media file.
std::string_view mediaType(std::string_view name);
// Whether a relative path within the volume is acceptable ("." is its top).
bool mediaPath(std::string_view path);

// The media volume, only while its mount point is mounted.
Result<mounted::Root> openMediaVolume(const platform::System& sys);
using MediaVolumeOpener = std::function<Result<mounted::Root>()>;

// The folder or regular file at `path`, opened element by element from `root` without
// following links; anything else (a link, a pipe, a device, a swapped folder) does not exist.
Result<files::UniqueFd> openMediaPath(const mounted::Root& root, std::string_view path, bool wantFolder);

// GET /api/media?path=&offset= : one page of a folder.
http::Handler listMedia(MediaVolumeOpener open);
// GET /api/media/file?path=&thumbnail= : the file, or a JPEG thumbnail of a photo.
http::Handler serveMedia(MediaVolumeOpener open, std::shared_ptr<tasks::Slots> thumbnails);
// POST /api/media/organize : a move or a new folder inside "Phone uploads".
http::Handler mediaOrganize(MediaVolumeOpener open);

// Errors of applyMediaChange callers tell apart by errno (EEXIST, ENOENT, ENOTDIR, ELOOP).
Status applyMediaChange(const mounted::Root& volume, std::string_view action, std::string_view source,
                        std::string_view target);

// Whether `path` is inside "Phone uploads" and free of control characters.
bool validUploadPath(std::string_view path);

// The media routes of the dashboard (appliance mode only).
std::vector<RouteRow> MediaRows();

}  // namespace vorn::backend
