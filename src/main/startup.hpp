#pragma once
// The steps of the dashboard's start-up that belong to other subsystems: the background
// tasks, each started only where its mode and environment allow.
#include <memory>
#include <string>

#include "backend/core/services.hpp"
#include "backend/cloud/guard_cloud_sender.hpp"
#include "backend/guard/guard_sampling.hpp"
#include "platform/system.hpp"
#include "tasks/group.hpp"

namespace vorn::main {

struct StartupPlan {
  bool preview = false;
  std::string runtimeDirectory;
  std::string stateDirectory;  // where the bound devices are kept
  backend::guardAI* ai = nullptr;  // the AI stage Guard's sampling asks; it outlives the tasks
  backend::GuardCloudSettings guardCloud;  // where Guard's incidents, pushes and webhooks go
};

// The background tasks with a lifetime of their own: they stop when this goes.
struct BackgroundTasks {
  std::unique_ptr<backend::guardSamplingLoop> guardSampling;
};

// Unless in preview mode: the over-the-air updater, the camera IP reconciler and, with the
// dashboard's own runtime directory, the services request task, and Guard's cloud sender, all
// in `tasks`, which the caller stops and joins before `services` goes; and Guard's sampling
// loop, which stops when the returned object goes.
BackgroundTasks StartBackgroundTasks(const StartupPlan& plan, const platform::System& sys,
                                     const backend::Services& services, tasks::Group& tasks);

}  // namespace vorn::main
