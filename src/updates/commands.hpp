#pragma once
// The update sub-commands systemd and the maker run: the background check, manual staging,
// the configuration check, and the backend install, automatic install and start-up recovery.
// Each returns the process's exit status; failures are logged.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "http/client.hpp"
#include "platform/system.hpp"
#include "updates/install.hpp"

namespace vorn::updates {

// What the entry point hands the commands: the environment systemd set, and the settings
// that tests move (the release servers' trust, the dashboard's health address).
struct UpdateSettings {
  std::string stateDirectory;        // STATE_DIRECTORY
  std::string credentialsDirectory;  // CREDENTIALS_DIRECTORY
  http::ClientOptions client;        // TLS trust of the release servers
  std::string healthURL = "http://127.0.0.1:8787/api/health";
  std::chrono::milliseconds pollInterval{500};
  std::chrono::seconds installLimit{60};
  std::chrono::seconds rollbackLimit{45};
  // The kiosk's remote-screen files, put right before each automatic installation; its
  // failure is only logged. Empty: nothing to repair.
  std::function<Status()> repairRemoteScreen;
};

Status backgroundUpdates(const platform::System& sys, const UpdateSettings& s);
Status stageUpdate(const std::vector<std::string>& args, const UpdateSettings& s, std::ostream& out, bool& help);
Status validateUpdateConfig(const std::string& directory);
Status applyBackendUpdate(const platform::System& sys, const std::vector<std::string>& args, const UpdateSettings& s,
                          bool& help);
Status applyStagedBackend(const platform::System& sys, const UpdateSettings& s);
// The line saying it restored the previous executable goes to `out`.
Status recoverBackendAtStart(const platform::System& sys, const UpdateSettings& s, std::ostream& out);
// Restarts the dashboard and recorders and waits until the dashboard reports healthy.
Status restartBackend(const platform::System& sys, const tasks::Context& ctx, const UpdateSettings& s);

// The sequence a feed is staged against.
struct UpdateFeed;
Result<std::uint64_t> updateFloor(const UpdateFeed& feed, const std::string& statePath);
void pruneOldStagedArtifacts(const std::string& dir, const std::string& component, const std::string& channel,
                             const std::string& keepBase);

}  // namespace vorn::updates
