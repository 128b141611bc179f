#pragma once
// Building the dashboard's services (backend/core/services.hpp): every part made once, with
// the settings it keeps for its life.
#include <memory>
#include <string>

#include "backend/core/route_table.hpp"
#include "backend/core/services.hpp"
#include "backend/live/site_weather.hpp"
#include "backend/live/sponsored_tiles.hpp"
#include "backend/recordings/forensic_export.hpp"
#include "backend/users/addon_installer.hpp"
#include "backend/users/forensic_vault.hpp"

namespace vorn::backend {

struct ServicesSettings {
  ForensicVaultSettings vault;
  ForensicExportSettings exports;
  AddonSettings addons;
  WeatherSettings weather;
  AdsSettings tiles;
  std::string bootMarker;  // the dashboard-ready marker's path; empty: this process keeps none
};

// The settings of a router's own services when nobody handed it any (tests, tools): every
// part on the options' seam and state directory, no outside endpoint set, and the boot
// marker where the router is the appliance's own dashboard.
ServicesSettings ServicesSettingsFor(const DashboardOptions& options, bool preview);

// Where the dashboard-ready marker is kept: only in appliance mode by the process that owns
// the dashboard's runtime directory.
std::string BootMarkerPath(const DashboardOptions& options, bool preview);

std::shared_ptr<Services> BuildServices(ServicesSettings settings);

}  // namespace vorn::backend
