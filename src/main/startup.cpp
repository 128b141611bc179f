/*
 * Launches the background work in a fixed order from one plan; only the sampling loop comes back
 * to the caller.
 */
#include "main/startup.hpp"

#include "backend/system/appliance_services_task.hpp"
#include "backend/cameras/camera_reconciler.hpp"
#include "backend/ota/ota_updater.hpp"
#include "backend/portal/portal_delivery.hpp"
#include "platform/paths.hpp"

namespace vorn::main {

BackgroundTasks StartBackgroundTasks(const StartupPlan& plan, const platform::System& sys,
                                     const backend::Services& services, tasks::Group& tasks) {
  BackgroundTasks owned;
  // A preview returns before anything starts, so guardSampling is null and the group gains no
  // task.
  if (plan.preview) return owned;
  backend::StartOTAUpdater(tasks, services.ota);
  backend::StartCameraIPReconciler(tasks, sys, plan.stateDirectory, services);
  // The comparison is on the text, so another spelling of the same directory leaves this task out.
  if (plan.runtimeDirectory == platform::paths::DashboardRuntime) backend::StartServicesRequest(tasks, sys);
  owned.guardSampling = backend::StartGuardSampling(services.guard, plan.ai);
  backend::StartGuardCloudSender(tasks, plan.guardCloud, services.guard);
  backend::StartPendrixDelivery(tasks, services.pendrix);
  return owned;
}

}  // namespace vorn::main
