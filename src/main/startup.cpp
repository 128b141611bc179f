#include "main/startup.hpp"

#include "backend/system/appliance_services_task.hpp"
#include "backend/cameras/camera_reconciler.hpp"
#include "platform/paths.hpp"

namespace vorn::main {

BackgroundTasks StartBackgroundTasks(const StartupPlan& plan, const platform::System& sys) {
  BackgroundTasks tasks;
  if (plan.preview) return tasks;
  // The over-the-air updater is not part of this build.
  backend::StartCameraIPReconciler(tasks::Context::background(), sys, plan.stateDirectory);
  if (plan.runtimeDirectory == platform::paths::DashboardRuntime) backend::StartServicesRequest(sys);
  tasks.guardSampling = backend::StartGuardSampling(sys, plan.stateDirectory, plan.ai);
  return tasks;
}

}  // namespace vorn::main
