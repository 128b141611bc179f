#pragma once
// The AI routes: the AI event records and the known faces, whose answers are JSON through
// guardJSON (failures an object with one key, `message`), and the forensic search.
#include <memory>
#include <vector>

#include "backend/ai/ai_stage.hpp"
#include "backend/core/route_table.hpp"
#include "http/handler.hpp"

namespace vorn::backend {

// The largest enrolment body: a photo in base64 fits.
inline constexpr std::size_t MaxFaceBody = 2 << 20;

// GET /api/guard/ai/events?camera=&label=&q=: the newest 100 matching records.
http::Handler aiEventsHandler(std::shared_ptr<aiStage> stage);
// GET lists the known faces; POST enrols one from an embedding or a photo.
http::Handler knownFacesHandler(std::shared_ptr<aiStage> stage);
// DELETE /api/guard/faces/{id}.
http::Handler knownFaceDeleteHandler(std::shared_ptr<aiStage> stage);

// The content rows (appliance mode, also served to paired devices). Faces are changed only
// by the dashboard's own page: they decide who a camera names. Searching is open to paired
// phones and desktops too, behind the role check.
std::vector<RouteRow> AIContentRows();

}  // namespace vorn::backend
