#pragma once
// The steps of the dashboard's start-up that belong to other subsystems: the LAN side and
// the background tasks. Each starts only where its mode and environment allow.
#include <memory>
#include <string>

#include "http/file_server.hpp"
#include "platform/system.hpp"

namespace vorn::pairing {
struct Routes;
}

namespace vorn::main {

struct StartupPlan {
  bool preview = false;
  std::string lan;
  std::string lanHost;
  std::string pairingState;
  std::string runtimeDirectory;
};

// The LAN side's routes, or nullptr: the dashboard then runs without pairing routes.
const pairing::Routes* StartLanSide(const StartupPlan& plan, std::shared_ptr<const http::FileSystem> ui);

// Unless in preview mode: the over-the-air updater, the camera IP reconciler and, with the
// dashboard's own runtime directory, the services request task.
void StartBackgroundTasks(const StartupPlan& plan, const platform::System& sys);

}  // namespace vorn::main
