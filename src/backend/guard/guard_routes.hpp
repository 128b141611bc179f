#pragma once
// The Guard rules and motion-mask routes: the rules handler shared by the dashboard, the
// content routes paired devices reach and the phone's management routes, and the masks
// handlers. Every answer is JSON; failures are an object with one key, `message`.
#include <functional>
#include <memory>
#include <vector>

#include "backend/guard/guard_store.hpp"
#include "backend/core/route_table.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "json/value.hpp"

namespace vorn::backend {

// Where a handler finds the monitor; nothing means Guard is unavailable.
using GuardSource = std::function<std::shared_ptr<guardMonitor>()>;

// The monitor of the router's services.
GuardSource ServicesGuard(RouterState& s);

// The object whose only key `message` is `text`, as a Guard JSON answer.
void guardMessage(http::ResponseWriter& w, int status, std::string_view text);

// The Guard JSON answer: "application/json", "no-store", the status, the value and a line feed.
void guardJSON(http::ResponseWriter& w, int status, const json::Value& value);

// GET lists the rules with their runtime; POST adds, PUT {id} replaces, DELETE {id} removes.
// Changes on a path below /api/ need the dashboard's own Origin.
http::Handler guardRulesHandler(const platform::System& sys, GuardSource source);
// GET lists every mask; POST adds one.
http::Handler guardMasksHandler(GuardSource source);
// DELETE /api/guard/masks/{id}.
http::Handler guardMaskDeleteHandler(GuardSource source);

// The dashboard router's own rows (appliance mode): the rule changes, the cloud QR and the
// incident export.
std::vector<RouteRow> GuardRows();
// The content rows (appliance mode, also served to paired devices): the rules list, masks and
// the incident routes.
std::vector<RouteRow> GuardContentRows();

// GET and POST /guard/rules, PUT and DELETE /guard/rules/{id} for the phone's route table,
// on the monitor its settings hand it (null: Guard is unavailable).
void guardManageRoutes(http::Router& router, const platform::System& sys, std::shared_ptr<guardMonitor> monitor);

}  // namespace vorn::backend
