#pragma once
// The dashboard process's HTTP surface: one router carrying the JSON API under /api/ and the
// embedded dashboard files, behind an outer handler that only answers requests addressed to
// a loopback host and puts the security headers on every answer.
#include <memory>
#include <vector>

#include "backend/core/route_table.hpp"

namespace vorn::backend {

// One route a built dashboard router serves, with its rule.
struct ServedRoute {
  std::string pattern;
  RouteAccess access;
  bool declared = false;  // registered through HandleRoute with a rule
};

// A built dashboard router: its handler (behind the outer guard) and what it serves.
class DashboardRouter : public std::enable_shared_from_this<DashboardRouter> {
 public:
  virtual ~DashboardRouter() = default;
  virtual http::Handler handler() const = 0;
  // Every pattern of the router itself, in registration order.
  virtual std::vector<ServedRoute> routes() const = 0;
};
std::shared_ptr<DashboardRouter> BuildDashboardRouter(std::shared_ptr<const http::FileSystem> ui, bool preview,
                                                      const pairing::Routes* pairs, const DashboardOptions& options);

// The router's own rows, split where the content routes go in. The order in which the
// subsystems' tables are joined does not change which handler answers: the router picks the
// most specific pattern and refuses a second pattern that matches alike, and what rows share
// through RouterState (disk names, bound devices) is made by whichever row asks first.
const std::vector<RouteRow>& RouterRowsBeforeContent();
const std::vector<RouteRow>& RouterRowsAfterContent();
// The content routes, also served to paired devices.
const std::vector<RouteRow>& ContentRows();

// Registers the content routes on `router`.
void ContentRoutes(http::Router& router, RouterState& state);

// Builds the whole dashboard handler for one router instance.
http::Handler HandlerWithPairing(std::shared_ptr<const http::FileSystem> ui, bool preview,
                                 const pairing::Routes* pairs, const DashboardOptions& options);

// The outer handler: a Host that is not a loopback address or "localhost" (port required)
// gets 403 "Local appliance requests only"; every other answer gets the security headers.
http::Handler LocalOnly(http::Handler next);

// A second dashboard for a paired desktop: every request is presented as the kiosk's own.
// It shares the kiosk's services (options.services): the same vault, sign-ins, exports,
// installer and device marks, so the two dashboards cannot run one device change twice.
http::Handler HandlerForDesktopBridge(std::shared_ptr<const http::FileSystem> ui, bool preview,
                                      const pairing::Routes* pairs, const DashboardOptions& options);

}  // namespace vorn::backend
