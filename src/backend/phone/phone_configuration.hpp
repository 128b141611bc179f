#pragma once
// The paired phone's recovery copy of the appliance: GET /configuration/backup gives the
// helper's backup with the bound devices behind its cameras, POST /configuration/restore
// checks a copy whole before the helper applies it.
#include <optional>
#include <string>
#include <vector>

#include "backend/core/appliance_admin.hpp"
#include "backend/guard/guard_rules.hpp"
#include "discovery/camera.hpp"
#include "http/router.hpp"
#include "json/value.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::backend {

class guardMonitor;

// The JSON of both routes.
struct phoneConfiguration {
  std::optional<storageadmin::ConfigurationBackup> configuration;
  std::vector<guardRule> guardRules;
  std::vector<discovery::Camera> devices;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

// "" when the device may be restored into the bound-devices file, else the sentence of the
// rule it breaks.
std::string restoredDeviceFault(const discovery::Camera& device);

// `stateDirectory` holds the bound-devices file; empty, no devices travel. `guard` is the
// Guard monitor whose rules travel; null when Guard is unavailable.
void phoneConfigurationRoutes(http::Router& router, const ApplianceAdminClient& helper, std::string stateDirectory,
                              std::shared_ptr<guardMonitor> guard);

}  // namespace vorn::backend
