#pragma once
// The paired phone's recovery copy of the appliance: GET /configuration/backup gives the
// helper's backup with the bound devices behind its cameras, POST /configuration/restore
// checks a copy whole before the helper applies it.
#include <optional>
#include <string>
#include <vector>

#include "backend/core/appliance_admin.hpp"
#include "discovery/camera.hpp"
#include "http/router.hpp"
#include "json/value.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::backend {

// The JSON of both routes.
struct phoneConfiguration {
  std::optional<storageadmin::ConfigurationBackup> configuration;
  std::vector<json::Value> guardRules;
  std::vector<discovery::Camera> devices;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

// "" when the device may be restored into the bound-devices file, else the sentence of the
// rule it breaks.
std::string restoredDeviceFault(const discovery::Camera& device);

// `stateDirectory` holds the bound-devices file; empty, no devices travel.
void phoneConfigurationRoutes(http::Router& router, const ApplianceAdminClient& helper, std::string stateDirectory);

}  // namespace vorn::backend
