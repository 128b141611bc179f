#pragma once
// Phone uploads into the media volume's "Phone uploads" folder.
#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/media/media_library.hpp"

namespace vorn::backend {

// True for C0 and C1 control characters and for text that is not valid UTF-8.
bool hasControlCharacter(std::string_view s);

// The dashboard's organise route (appliance mode only).
std::vector<RouteRow> MediaOrganizeRows();

// The handler of the phone's POST /media/upload?name=: the raw file with a Content-Length.
// One upload runs at a time per handler; a finished upload appears only under its final
// name, a failed one leaves nothing.
http::Handler UploadMedia(MediaVolumeOpener open);

}  // namespace vorn::backend
