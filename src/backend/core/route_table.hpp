#pragma once
// What every subsystem's route table is made of: the options the entry point hands a router,
// the state one router instance owns, and the row (scope, pattern, handler maker). The
// tables are joined into the dashboard's router by the shell (backend/shell/router.hpp).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/health.hpp"
#include "backend/core/services.hpp"
#include "http/file_server.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "ip/interfaces.hpp"
#include "platform/system.hpp"

namespace vorn::discovery {
struct boundNearby;
}

namespace vorn::pairing {
struct Routes;  // the LAN side's wiring; absent while the LAN side does not run
}

namespace vorn::backend {

class DiskNames;
class VornCloudSlot;
class aiStage;  // backend/ai: the AI add-ons' programs and the AI event store

// What the entry point hands every router: the seam, the mode and the directories systemd gave.
struct DashboardOptions {
  const platform::System* sys = &platform::System::production();
  std::string stateDirectory;    // STATE_DIRECTORY (or its default)
  std::string runtimeDirectory;  // RUNTIME_DIRECTORY as given
  std::string go2rtcSetting;     // VORN_GO2RTC_URL as given (the media server's base URL)
  bool desktopBridge = false;    // the router behind a paired desktop's bridge
  // The kernel's interface list for the network status and the alerts (empty: the kernel's own).
  ip::InterfaceLister netInterfaces;
  // Where the process's one cloud link is made and kept (none: no cloud link).
  std::shared_ptr<VornCloudSlot> cloud;
  // The process's state every router of it shares. The shell's BuildDashboardRouter builds
  // one of the router's own when it is empty; RouterState needs it set.
  std::shared_ptr<Services> services;
  // The process's AI stage, shared by every router (Guard's sampling is handed the same one at
  // start-up). Without it the AI routes answer that the store is unavailable.
  std::shared_ptr<aiStage> ai;
  // True when the runtime directory is exactly the dashboard service's own.
  bool ownsDashboardRuntime() const;
};

// Who may call a route. The router checks it before the handler runs, so a handler never
// repeats it. The loopback dashboard acts as administrator without a sign-in: a page of
// another site in the kiosk browser must never change anything through it.
enum class AccessRule {
  Any,             // whoever the outer guard lets in
  SameOrigin,      // changing methods need the dashboard's own Origin ("http://" and Host)
  LocalAppliance,  // every method needs a loopback peer and the dashboard's own Origin
};

// Paired device roles, as a set, that a row admits for changing methods through the LAN
// API's content mount (requests there come over TLS with a device credential, never an Origin).
enum DeviceRoles : unsigned { NoDeviceRole = 0, PhoneRole = 1, DesktopRole = 2, TvRole = 4, AnyDeviceRole = 7 };

// How a route writes its 403: its own answer form with the row's sentence.
using AccessRefusal = void (*)(http::ResponseWriter& w, int status, std::string_view sentence);

struct RouteAccess {
  AccessRule rule = AccessRule::Any;
  std::string_view sentence;       // the refusal's text
  AccessRefusal refuse = nullptr;  // plain text when null
  unsigned devices = AnyDeviceRole;
};

constexpr RouteAccess SameOrigin(std::string_view sentence, AccessRefusal refuse = nullptr, unsigned devices = NoDeviceRole) {
  return {AccessRule::SameOrigin, sentence, refuse, devices};
}
constexpr RouteAccess LocalAppliance(std::string_view sentence, AccessRefusal refuse = nullptr, unsigned devices = NoDeviceRole) {
  return {AccessRule::LocalAppliance, sentence, refuse, devices};
}

// Everything one router instance owns, made when it is built.
struct RouterState {
  const platform::System& sys;
  DashboardOptions options;
  bool preview;
  Services& services;  // options.services, which this state keeps alive
  std::shared_ptr<const http::FileSystem> ui;
  const pairing::Routes* pairs;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  CpuMeter cpu;
  std::string osVersion;
  std::shared_ptr<DiskNames> diskNames;  // made by the storage routes
  std::shared_ptr<discovery::boundNearby> boundDevices;  // made by the bound-device routes
  std::map<std::string, RouteAccess, std::less<>> declaredAccess;  // pattern -> rule, as registered

  RouterState(const DashboardOptions& o, bool preview, std::shared_ptr<const http::FileSystem> ui,
              const pairing::Routes* pairs);
  std::string_view mode() const { return preview ? "preview" : "appliance"; }
};

// Where a row of a route table is registered.
enum class RouteScope {
  Both,                  // preview and appliance mode
  Preview,               // preview mode only
  Appliance,             // appliance mode only
  ApplianceWithRuntime,  // appliance mode, with the dashboard's own runtime directory
};

// One row of a route table: a pattern, how to build its handler for a router, and who may
// call it.
struct RouteRow {
  RouteScope scope;
  std::string pattern;
  std::function<http::Handler(RouterState&)> make;
  RouteAccess access = {};
};

// `next` behind the row's access rule.
http::Handler GuardedRoute(const RouteAccess& access, http::Handler next);
// Registers `h` behind `access` on `router` and notes the rule in `state`.
void HandleRoute(http::Router& router, RouterState& state, std::string_view pattern, const RouteAccess& access,
                 http::Handler h);

// True when the request's Origin is exactly "http://" and its Host.
bool StrictSameOrigin(const http::Request& r);

}  // namespace vorn::backend
