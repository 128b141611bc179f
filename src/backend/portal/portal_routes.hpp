#pragma once
// The portal link's dashboard routes: the settings (show, save, test, remove), the pairing
// start and the roster sync. Every answer is JSON with no-store; failures are an object
// with one key, `message`.
#include <string_view>
#include <vector>

#include "backend/core/route_table.hpp"
#include "http/handler.hpp"
#include "json/value.hpp"

namespace vorn::backend {

// A JSON answer of the portal routes, Cache-Control no-store.
void pendrixJSON(http::ResponseWriter& w, int status, const json::Value& body);
// {"message": text}.
void pendrixMessage(http::ResponseWriter& w, int status, std::string_view text);

// The content rows (appliance mode, also served to paired devices).
std::vector<RouteRow> PortalContentRows();

}  // namespace vorn::backend
