#pragma once
// The storage routes: the disk inventory, disk names, activity, live disk events and the
// space breakdown.
#include <memory>
#include <vector>

#include "backend/storage/disk_names.hpp"
#include "backend/core/route_table.hpp"

namespace vorn::backend {

// GET /api/storage (with the router's disk names) and the phone's GET /storage (names absent).
http::Handler storageHandler(const platform::System& sys, bool preview, std::shared_ptr<DiskNames> names);

// The router's storage rows, appended to its own rows.
std::vector<RouteRow> StorageRows();
// The breakdown as a content route (appliance mode, also for paired apps).
http::Handler storageBreakdownRow(RouterState& s);

}  // namespace vorn::backend
