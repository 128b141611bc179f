#pragma once
// The dashboard's client of the privileged helper: one Unix-socket exchange per request,
// the HTTP handler of the administrative routes, and the dashboard's rows for them.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/route_table.hpp"
#include "http/handler.hpp"
#include "http/response.hpp"
#include "platform/system.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::backend {

// Where the helper listens and how long an exchange may take; tests shorten the limits.
struct ApplianceAdminClient {
  const platform::System* sys = &platform::System::production();
  std::chrono::milliseconds connectTimeout{1000};
  std::chrono::milliseconds exchangeTimeout{43000};
  std::chrono::milliseconds restoreTimeout{330000};  // a configuration restore runs long
  std::chrono::milliseconds writeDeadline{45000};    // of the HTTP answer, past the server's
};

// An HTTP status and the helper's Result.
using AdminOutcome = std::pair<int, storageadmin::Result>;

// One exchange with the helper. Every failure is a status with a Result: 503 when the
// helper cannot be reached or does not answer, else 403 (denied), 200 (ok) or 409.
AdminOutcome executeApplianceAdmin(const ApplianceAdminClient& client, const storageadmin::Request& request);

// executeApplianceAdmin after moving the answer's write deadline past the exchange.
AdminOutcome sendApplianceAdmin(const ApplianceAdminClient& client, http::ResponseWriter& w,
                                const storageadmin::Request& request);

// The handler of one administrative route: `kind` is the only request kind it forwards;
http::Handler applianceAdmin(ApplianceAdminClient client, std::string kind);
// Who may call the dashboard's binding of `kind`.
RouteAccess ApplianceAdminAccess(std::string_view kind);

// The sentence a route answers a request it refuses with.
std::string_view applianceAdminSentence(std::string_view kind);

// The dashboard router's nine administrative rows, registered in appliance mode only.
const std::vector<RouteRow>& ApplianceAdminRows();

}  // namespace vorn::backend
