#pragma once
// Handlers of the dashboard router's own rows: health, the boot marker, the store QR,
// the /api/ not-found answer and the dashboard files.
#include "backend/core/route_table.hpp"

namespace vorn::backend {

http::Handler healthHandler(RouterState& s);
http::Handler dashboardReadyHandler(RouterState& s);
http::Handler storeQRHandler(RouterState& s);
http::Handler apiNotFoundHandler(RouterState& s);
http::Handler dashboardFilesHandler(RouterState& s);

}  // namespace vorn::backend
