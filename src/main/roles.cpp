/*
 * Connects each sub-command to the facility that does its work. The functions supply what the
 * command line does not: the production system, the standard streams, the directories systemd
 * passes in the environment, and the assets and bundles built into the executable. Most facilities
 * return a Status, which exitStatus turns into a log line and a number, while the ones that return
 * an int have their status passed on as it is. The two longer functions also assemble callbacks
 * before they start the work.
 */
#include "main/roles.hpp"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "backend/shell/measure_idle.hpp"
#include "embedded/assets.hpp"
#include "log/log.hpp"
#include "main/bundles.hpp"
#include "main/remote_screen.hpp"
#include "platform/system.hpp"
#include "recorder/recorder_process.hpp"
#include "storageadmin/console.hpp"
#include "storageadmin/helper_actions.hpp"
#include "storageadmin/network_changes.hpp"
#include "storageadmin/package_bundles.hpp"
#include "storageadmin/serve.hpp"
#include "storageadmin/terminal_session.hpp"
#include "updates/commands.hpp"
#include "updates/reboot.hpp"
#include "updates/sign.hpp"

namespace vorn::main {

// Success is silent and gives 0. A failure is logged here, so callers need not log it again.
int exitStatus(const Status& st) {
  if (st.ok()) return 0;
  log::Line(st.error().text());
  return 1;
}

namespace {
// The update commands' view of the environment systemd gives them.
updates::UpdateSettings updateSettings() {
  // A variable that is not set leaves the field at its default; one that is set but empty is
  // copied as empty.
  updates::UpdateSettings s;
  if (const char* v = std::getenv("STATE_DIRECTORY")) s.stateDirectory = v;
  if (const char* v = std::getenv("CREDENTIALS_DIRECTORY")) s.credentialsDirectory = v;
  return s;
}
}  // namespace

namespace roles {

int ssh(const std::vector<std::string>&) {
  return exitStatus(storageadmin::InstallSSH(platform::System::production(), sshBundle, std::cout));
}
int terminalSession(const std::vector<std::string>&) {
  // Descriptors 0 and 1, standard input and output, carry the terminal session.
  return exitStatus(storageadmin::ServeTerminal(platform::System::production(), 0, 1));
}
int showDashboard(const std::vector<std::string>&) {
  return exitStatus(storageadmin::ReturnToDashboard(platform::System::production()));
}
int updateRebootDue(const std::vector<std::string>&) { return updates::RunRebootDue(platform::System::production()); }
int measureIdle(const std::vector<std::string>&) {
  return exitStatus(backend::MeasureIdle(platform::System::production(), std::cout));
}
int updateSign(const std::vector<std::string>& args) {
  return updates::RunSignUpdate(args, std::cout, std::cerr);
}
int updateRecoverBackend(const std::vector<std::string>&) {
  return exitStatus(updates::recoverBackendAtStart(platform::System::production(), updateSettings(), std::cout));
}
int updateInstallBackend(const std::vector<std::string>& args) {
  bool help = false;
  return exitStatus(updates::applyBackendUpdate(platform::System::production(),
                                                args, updateSettings(), help));
}
int updateBackground(const std::vector<std::string>&) {
  return exitStatus(updates::backgroundUpdates(platform::System::production(), updateSettings()));
}
int updateApplyStaged(const std::vector<std::string>&) {
  const platform::System& sys = platform::System::production();
  updates::UpdateSettings s = updateSettings();
  // Supplied as a callback so that the update code can repair the screen without depending on this
  // module. It captures sys by reference and is used while this function is still running, so the
  // reference holds. The repair installs from the assets and bundle of the running executable.
  s.repairRemoteScreen = [&sys] { return ensureRemoteScreen(sys, embedded::assets(), screenBundle); };
  return exitStatus(updates::applyStagedBackend(sys, s));
}
// The dispatch table admits this command only with exactly one argument, so at(0) finds it. Called
// with an empty list, at would throw std::out_of_range.
int updateValidateConfig(const std::vector<std::string>& args) { return exitStatus(updates::validateUpdateConfig(args.at(0))); }
int updateStage(const std::vector<std::string>& args) {
  bool help = false;
  return exitStatus(
      updates::stageUpdate(args, updateSettings(), std::cout, help));
}
// Relies on the same rule of the table: two words in all, so one argument here.
int recordCamera(const std::vector<std::string>& args) { return exitStatus(recorder::Run(args.at(0))); }
int storageCode(const std::vector<std::string>&) { return storageadmin::RunStorageCode(platform::System::production()); }
int adminCode(const std::vector<std::string>&) { return storageadmin::RunAdminCode(platform::System::production()); }
int storageHelper(const std::vector<std::string>&) {
  const platform::System& sys = platform::System::production();
  // The unit texts of the services set-up travel inside the executable.
  auto text = [](std::string_view path) -> std::string_view {
    // A path absent from the assets gives an empty text and no error, so renaming one of these
    // files means changing its path below too.
    auto f = embedded::assets().open(path);
    return f ? f->data : std::string_view();
  };
  // The values are positional and must stay in the order of the fields of ServiceTexts; a swap
  // would still compile, as all four have one type.
  const storageadmin::ServiceTexts texts{
      text("os/rootfs/etc/systemd/system/korvel-vorn-update.timer"),
      text("os/rootfs/etc/systemd/system/korvel-vorn-terminal.socket"),
      text("os/rootfs/etc/systemd/system/korvel-vorn-terminal@.service"),
      text("os/rootfs/etc/chromium.d/korvel-vorn-startup"),
  };
  // The table of actions is filled completely before RunHelper receives it. The appliance and
  // network actions are added by their own modules, and the console is set here because its
  // function needs sys bound to it.
  storageadmin::Actions actions;
  storageadmin::AddApplianceActions(actions, sys, texts);
  storageadmin::AddNetworkActions(actions, sys);
  actions.openConsole = [&sys](const tasks::Context& ctx) { return storageadmin::openMaintenanceConsole(sys, ctx); };
  // Standard input and output are the connection systemd accepted.
  return storageadmin::RunHelper(sys, 0, 1, actions);
}

}  // namespace roles
}  // namespace vorn::main
