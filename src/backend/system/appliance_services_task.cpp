/*
 * Repeats the request for the appliance's services until one attempt succeeds, the attempts run
 * out or the stop token ends a pause.
 */
#include "backend/system/appliance_services_task.hpp"

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "storageadmin/protocol/services_client.hpp"
#include "tasks/context.hpp"
#include "tasks/group.hpp"
#include "updates/install_state.hpp"

namespace vorn::backend {

void RunServicesRequest(const platform::System& sys, const ServicesRequestPlan& plan, std::stop_token stop) {
  const auto ctx = tasks::Context::fromToken(stop);
  for (int i = 0; i < plan.attempts; ++i) {
    updates::InstallState state;
    // An install in progress replaces the executable: ask again later.
    if (updates::ReadInstallState(sys.path(platform::paths::InstallStateFile), state) && !state.pending) {
      Status st = plan.request ? plan.request() : storageadmin::RequestApplianceServices(sys);
      if (st) return;
      log::Printf("appliance service setup: {}", st.error().text());
    }
    if (!ctx.sleepFor(plan.pause)) return;
  }
}

void StartServicesRequest(tasks::Group& group, const platform::System& sys) {
  // sys is captured by reference, so it must outlive the task.
  group.start([&sys](const tasks::Context& ctx) { RunServicesRequest(sys, ServicesRequestPlan{}, ctx.token()); });
}

}  // namespace vorn::backend
