#include "main/startup.hpp"

#include "backend/appliance_services_task.hpp"
#include "platform/paths.hpp"

namespace vorn::main {

void StartBackgroundTasks(const StartupPlan& plan, const platform::System& sys) {
  if (plan.preview) return;
  // The over-the-air updater and the camera IP reconciler are not part of this build.
  if (plan.runtimeDirectory == platform::paths::DashboardRuntime) backend::StartServicesRequest(sys);
}

}  // namespace vorn::main
