#pragma once
// The live wall's routes: layouts, weather and site location, sponsored tiles.
#include <vector>

#include "backend/core/route_table.hpp"

namespace vorn::backend {

// The dashboard router's own rows (preview copies and the appliance-only location route).
std::vector<RouteRow> LiveWallRows();
// The appliance's content rows (also served to paired devices).
std::vector<RouteRow> LiveWallContentRows();

// The phone's POST /site-location, for the phone route table (coordinates stored as "mobile_app").
http::Handler PhoneSiteLocationHandler(SiteWeather& weather);

}  // namespace vorn::backend
