#pragma once
// Building the dashboard's services (backend/core/services.hpp): every part made once, with
// the settings it keeps for its life.
#include <memory>
#include <string>

#include "backend/cloud/gdrive_link.hpp"
#include "backend/core/route_table.hpp"
#include "backend/core/services.hpp"
#include "backend/live/site_weather.hpp"
#include "backend/ota/ota_updater.hpp"
#include "backend/live/sponsored_tiles.hpp"
#include "backend/portal/portal_link.hpp"
#include "backend/recordings/forensic_export.hpp"
#include "backend/users/addon_installer.hpp"
#include "backend/users/forensic_vault.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

// Where Guard's monitor opens its directory. Without a seam there is no Guard (preview mode);
// without a state directory, none either.
struct GuardSettings {
  const platform::System* sys = nullptr;
  std::string stateDirectory;
};

struct ServicesSettings {
  ForensicVaultSettings vault;
  ForensicExportSettings exports;
  AddonSettings addons;
  WeatherSettings weather;
  AdsSettings tiles;
  std::string bootMarker;  // the dashboard-ready marker's path; empty: this process keeps none
  GuardSettings guard;     // preview mode keeps none: it neither serves Guard nor makes its directory
  GDriveSettings gdrive;
  PendrixSettings pendrix;
  OTAUpdaterSettings ota;  // without a seam there is no updater (preview mode, routers of tests)
};

// The settings of a router's own services when nobody handed it any (tests, tools): every
// part on the options' seam and state directory, no outside endpoint set, the boot marker
// where the router is the appliance's own dashboard, and Guard outside preview mode.
ServicesSettings ServicesSettingsFor(const DashboardOptions& options, bool preview);

// Where the dashboard-ready marker is kept: only in appliance mode by the process that owns
// the dashboard's runtime directory.
std::string BootMarkerPath(const DashboardOptions& options, bool preview);

std::shared_ptr<Services> BuildServices(ServicesSettings settings);

}  // namespace vorn::backend
