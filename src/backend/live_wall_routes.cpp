/*
 * Offers the live wall's layout through the same three methods on one path in two scopes, where
 * only the scope and the captured preview flag differ; both use the store from
 * LiveLayoutStore::process().
 */
#include "backend/live_wall_routes.hpp"

#include "backend/live_layout.hpp"

namespace vorn::backend {

namespace {

// GET, PUT and POST of the layout, with the preview flag.
void addLayoutRows(std::vector<RouteRow>& rows, RouteScope scope, bool preview) {
  // The trailing space belongs to the route pattern: "PUT " and the path join into "PUT
  // /api/live/layout".
  for (const char* method : {"GET ", "PUT ", "POST "}) {
    rows.push_back({scope, std::string(method) + "/api/live/layout", [preview](RouterState& s) {
                      return liveLayoutHandler(s.sys, s.options.stateDirectory, preview, LiveLayoutStore::process());
                    }});
  }
}

}  // namespace

std::vector<RouteRow> LiveWallRows() {
  std::vector<RouteRow> rows;
  addLayoutRows(rows, RouteScope::Preview, true);
  return rows;
}

std::vector<RouteRow> LiveWallContentRows() {
  std::vector<RouteRow> rows;
  addLayoutRows(rows, RouteScope::Appliance, false);
  return rows;
}

}  // namespace vorn::backend
