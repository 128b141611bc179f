/*
 * Answers a discovery request with a JSON list of devices from the cache's scan, or with an error
 * object when the scan fails, and supplies the route row that ties this handler to the services'
 * cache.
 */
#include "backend/cameras/camera_discovery.hpp"

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/encode.hpp"
#include "json/object.hpp"

namespace vorn::backend {

http::Handler discoverCameras(bool preview, discovery::NearbyCache& cache) {
  // The cache is held by reference and must outlive the handler.
  return [preview, &cache](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    // The sample is wrapped in a list, so the page reads the same shape as from a scan.
    if (preview) {
      const std::vector<discovery::Camera> sample{discovery::nearbyExample()};
      return http::WriteJson(w, 200, json::Encode(json::ToValue(sample)));
    }
    auto found = cache.scanNearby(r.context());
    if (!found)
      return http::WriteJson(w, 503, json::Object().always("error", DiscoveryUnavailable).text());
    http::WriteJson(w, 200, json::Encode(json::ToValue(**found)));
  };
}

std::vector<RouteRow> DiscoveryRows() {
  return {{RouteScope::Both, "POST /api/cameras/discover", [](RouterState& s) { return discoverCameras(s.preview, *s.services.nearby); },
           DiscoveryAccess}};
}

}  // namespace vorn::backend
