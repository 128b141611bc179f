#pragma once
// The steps of the dashboard's start-up that belong to other subsystems: the background
// tasks, each started only where its mode and environment allow.
#include <string>

#include "backend/core/services.hpp"
#include "platform/system.hpp"
#include "tasks/group.hpp"

namespace vorn::main {

struct StartupPlan {
  bool preview = false;
  std::string runtimeDirectory;
  std::string stateDirectory;  // where the bound devices are kept
};

// Unless in preview mode: the over-the-air updater, the camera IP reconciler and, with the
// dashboard's own runtime directory, the services request task, all in `tasks`, which the
// caller stops and joins before `services` goes.
void StartBackgroundTasks(const StartupPlan& plan, const platform::System& sys, const backend::Services& services,
                          tasks::Group& tasks);

}  // namespace vorn::main
