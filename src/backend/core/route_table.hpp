#pragma once
// What every subsystem's route table is made of: the options the entry point hands a router,
// the state one router instance owns, and the row (scope, pattern, handler maker). The
// tables are joined into the dashboard's router by the shell (backend/shell/router.hpp).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/health.hpp"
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

// What the entry point hands every router: the seam, the mode and the directories systemd gave.
struct DashboardOptions {
  const platform::System* sys = &platform::System::production();
  std::string stateDirectory;    // STATE_DIRECTORY (or its default)
  std::string runtimeDirectory;  // RUNTIME_DIRECTORY as given
  std::string go2rtcSetting;     // VORN_GO2RTC_URL as given (the media server's base URL)
  bool desktopBridge = false;    // the router behind a paired desktop's bridge
  // The kernel's interface list for the network status and the alerts (empty: the kernel's own).
  ip::InterfaceLister netInterfaces;
  // True when the runtime directory is exactly the dashboard service's own.
  bool ownsDashboardRuntime() const;
};

// Everything one router instance owns, made when it is built.
struct RouterState {
  const platform::System& sys;
  DashboardOptions options;
  bool preview;
  std::shared_ptr<const http::FileSystem> ui;
  const pairing::Routes* pairs;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  CpuMeter cpu;
  std::string osVersion;
  std::shared_ptr<DiskNames> diskNames;  // made by the storage routes
  std::shared_ptr<discovery::boundNearby> boundDevices;  // made by the bound-device routes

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

// One row of a route table: a pattern and how to build its handler for a router.
struct RouteRow {
  RouteScope scope;
  std::string pattern;
  std::function<http::Handler(RouterState&)> make;
};

// True when the request's Origin is exactly "http://" and its Host.
bool StrictSameOrigin(const http::Request& r);

}  // namespace vorn::backend
