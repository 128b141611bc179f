#pragma once
// State markers in a camera's live directory: empty files of mode 0640 whose presence,
// and for some their modification time, tells the dashboard what the recorder is doing.
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "recorder/live_directory.hpp"

namespace vorn::recorder {

// Creates the marker, or refreshes its modification time when it exists.
Status writeMarker(std::string_view live, std::string_view name);
// Removes the marker; a missing one is fine, other failures are ignored.
void removeMarker(std::string_view live, std::string_view name);

}  // namespace vorn::recorder
