#pragma once
// The incident routes: the list with its two cursors, one incident, and its photo, preview
// clip and original copy (plain, as a thumbnail, or branded for download); and the incident
// list as the recordings timeline and the bird's-eye view read it.
#include <string>

#include "backend/core/route_table.hpp"
#include "backend/guard/guard_routes.hpp"
#include "backend/recordings/recordings_timeline.hpp"
#include "backend/recordings/recordings_usb_export.hpp"
#include "http/handler.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

// GET /api/guard/events?after=n | ?limit=n&before=n
http::Handler guardEventsHandler(GuardSource source);
// GET /api/guard/events/{id}
http::Handler guardEventHandler(GuardSource source);
// GET /api/guard/events/{id}/{asset}; branded copies are made in `stateDirectory`.
http::Handler guardEventAssetHandler(const platform::System& sys, std::string stateDirectory, GuardSource source);

// Serves the 480 x 270 thumbnail of the photo `file`; 503 "Photo unavailable" otherwise.
void guardThumbnail(http::ResponseWriter& w, http::Request& r, const std::string& file);

// POST /api/guard/events/{id}/export: the incident's photo ("jpg") or original copy ("mp4"),
// branded, to a USB drive through the helper, as the recordings' export does it.
http::Handler exportGuard(RecordingExportClient client, std::string stateDirectory, GuardSource source);
// GET /api/guard/cloud-qr: the QR code of the maker's cloud dashboard page `address`.
http::Handler guardCloudQR(std::string address);
// The dashboard router's own rows of the two above (appliance mode, never a desktop's bridge).
std::vector<RouteRow> GuardExportRows();

// The content rows of the incident routes.
std::vector<RouteRow> GuardEventRows();

// The timeline's and bird's-eye view's sources: no AI store, and the process's Guard monitor
// while it is available.
DetectionSources GuardDetectionSources(RouterState& s);

}  // namespace vorn::backend
