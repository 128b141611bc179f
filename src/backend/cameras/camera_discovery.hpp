#pragma once
// The discovery routes: a scan of the LAN through the nearby-device cache.
#include <vector>

#include "backend/core/route_table.hpp"
#include "discovery/nearby.hpp"

namespace vorn::backend {

inline constexpr std::string_view DiscoveryNotLocal = "Open Cameras on the local appliance.";
inline constexpr std::string_view DiscoveryUnavailable = "Unable to scan. Check the local network or retry shortly.";

// POST, no body. In preview mode the sample
// device alone; otherwise the cache's scan, or 503 with a fixed sentence.
http::Handler discoverCameras(bool preview, discovery::NearbyCache& cache);
// The dashboard's discovery row: the dashboard's own Origin.
inline constexpr RouteAccess DiscoveryAccess = SameOrigin(DiscoveryNotLocal);

// The dashboard router's discovery row.
std::vector<RouteRow> DiscoveryRows();

}  // namespace vorn::backend
