#pragma once
// The actions of this helper that change cameras, recording and the appliance's services,
// ready to hand to Serve. `sys` must outlive the actions.
#include "platform/system.hpp"
#include "storageadmin/appliance_services.hpp"
#include "storageadmin/serve.hpp"

namespace vorn::storageadmin {

// Sets the camera, address reconciliation, clip settings, clearing, services set-up,
// configuration backup and restore, and USB export actions of `actions`.
void AddApplianceActions(Actions& actions, const platform::System& sys, const ServiceTexts& texts);

}  // namespace vorn::storageadmin
