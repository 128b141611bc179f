#include "main/startup.hpp"

#include "platform/paths.hpp"

namespace vorn::main {

const pairing::Routes* StartLanSide(const StartupPlan& plan, std::shared_ptr<const http::FileSystem>) {
  // This build carries no LAN side: the dashboard serves the loopback address only.
  return nullptr;
}

void StartBackgroundTasks(const StartupPlan& plan, const platform::System& sys) {
  if (plan.preview) return;
  // The over-the-air updater and the camera IP reconciler are not part of this build.
  if (plan.runtimeDirectory == platform::paths::DashboardRuntime) {
    // The services request task joins here once the helper's services set-up exists.
  }
}

}  // namespace vorn::main
