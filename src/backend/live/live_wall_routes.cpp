/*
 * Builds the route rows for the live wall's layout, weather and tiles. Each row pairs a scope, a
 * method with its path and a factory that makes the handler from the RouterState, some with an
 * access rule. The two helpers are run once per scope with a fixed preview flag, so the preview
 * and appliance rows share their paths and rules and differ in scope and flag.
 */
#include "backend/live/live_wall_routes.hpp"

#include "backend/live/live_layout.hpp"
#include "backend/live/site_weather.hpp"
#include "backend/live/sponsored_tiles.hpp"

namespace vorn::backend {

namespace {

// GET, PUT and POST of the layout, with the preview flag.
void addLayoutRows(std::vector<RouteRow>& rows, RouteScope scope, bool preview) {
  // The layout is the wall the guard watches: only the dashboard's own page, a phone or a
  // desktop replaces it.
  const RouteAccess changing = SameOrigin("Open Live View on the local appliance.", nullptr, PhoneRole | DesktopRole);
  // The space belongs to the method text, so joining it to the path gives "GET /api/live/layout".
  // The first letter is enough to tell GET, which gets the default access, from PUT and POST.
  for (const char* method : {"GET ", "PUT ", "POST "}) {
    rows.push_back({scope, std::string(method) + "/api/live/layout",
                    [preview](RouterState& s) {
                      return liveLayoutHandler(s.sys, s.options.stateDirectory, preview, s.services.layouts);
                    },
                    method[0] == 'G' ? RouteAccess{} : changing});
  }
}

// The feed with the preview flag, and its QR, picture and click routes.
void addTileRows(std::vector<RouteRow>& rows, RouteScope scope, bool preview) {
  rows.push_back({scope, "GET /api/ads", [preview](RouterState& s) { return adsHandler(*s.services.tiles, preview); }});
  rows.push_back({scope, "GET /api/ads/qr", [](RouterState& s) { return adQRHandler(*s.services.tiles); }});
  rows.push_back({scope, "GET /api/ads/image", [](RouterState& s) { return adImageProxyHandler(*s.services.tiles); }});
  // Unlike a layout change, a click is open to any device role.
  rows.push_back({scope, "POST /api/ads/click", [](RouterState& s) { return adClickHandler(*s.services.tiles); },
                  SameOrigin("Open Live View on the local appliance.", nullptr, AnyDeviceRole)});
}

}  // namespace

// The location row has scope Both, so it appears in this list alone and reads the preview flag
// from the RouterState, where its neighbours fix theirs.
std::vector<RouteRow> LiveWallRows() {
  std::vector<RouteRow> rows;
  addLayoutRows(rows, RouteScope::Preview, true);
  rows.push_back({RouteScope::Preview, "GET /api/weather", [](RouterState& s) { return weatherHandler(*s.services.weather, true); }});
  rows.push_back({RouteScope::Both, "PUT /api/weather/location", [](RouterState& s) {
                    return setLocationHandler(*s.services.weather, s.preview, "manual");
                  }, SiteLocationAccess});
  addTileRows(rows, RouteScope::Preview, true);
  return rows;
}

// Shares the handler of the PUT route but passes a different source word. The handler is built on
// the `weather` reference, so the caller has to keep that object alive.
http::Handler PhoneSiteLocationHandler(SiteWeather& weather) { return setLocationHandler(weather, false, "mobile_app"); }

std::vector<RouteRow> LiveWallContentRows() {
  std::vector<RouteRow> rows;
  addLayoutRows(rows, RouteScope::Appliance, false);
  rows.push_back({RouteScope::Appliance, "GET /api/weather", [](RouterState& s) { return weatherHandler(*s.services.weather, false); }});
  addTileRows(rows, RouteScope::Appliance, false);
  return rows;
}

}  // namespace vorn::backend
