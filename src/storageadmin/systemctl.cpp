/*
 * Runs systemctl with both output streams discarded, so the returned Status alone tells the caller
 * how it went, and names recorder units.
 */
#include "storageadmin/systemctl.hpp"

#include "platform/paths.hpp"
#include "process/command.hpp"

namespace vorn::storageadmin {

Status runSystemctl(const platform::System& sys, const tasks::Context& ctx, std::vector<std::string> args) {
  auto run = process::Command{sys.path(platform::paths::Systemctl), std::move(args)}
                 .stdoutTo(process::Output::Discard)
                 .stderrTo(process::Output::Discard)
                 .run(ctx);
  return process::Check(run);
}

std::string recorderUnit(const std::string& camera) { return "korvel-vorn-record@" + camera + ".service"; }

}  // namespace vorn::storageadmin
