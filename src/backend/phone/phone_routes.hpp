#pragma once
// The paired phone's management router (mounted by the LAN API below /v1/manage/, and in
// part for desktops below /v1/desktop/). Callers are already authenticated with their role.
#include <memory>
#include <string>

#include "backend/core/appliance_admin.hpp"
#include "backend/core/services.hpp"
#include "http/router.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

class CameraApprovals;

struct PhoneRouteSettings {
  const platform::System* sys = &platform::System::production();
  std::string stateDirectory;  // the dashboard's, for the health alerts
  ApplianceAdminClient helper;
  // The phone's "Connect device" sessions; unset leaves its routes out.
  std::shared_ptr<CameraApprovals> onboarding;
  // The dashboard's services (the scan cache, the site's weather); required.
  std::shared_ptr<Services> services;
};

// Registers the phone's routes whose handlers exist in this build.
void PhoneRoutes(http::Router& router, const PhoneRouteSettings& settings);

// The two camera changes a phone makes on its own authority: the credential is the approval.
http::Handler phoneCameraInstallation(ApplianceAdminClient helper);
http::Handler phoneCameraDelete(ApplianceAdminClient helper);

}  // namespace vorn::backend
