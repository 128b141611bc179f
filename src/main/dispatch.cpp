/*
 * Chooses what the process does: Main drops the program name, walks a table of sub-commands and
 * calls the function of the first row whose word and word count fit. When no row fits, the words
 * go unchanged to the dashboard server, which reads them as its own arguments. A row can demand
 * root, which is tested before its function runs, so a refused command has no effect beyond one
 * log line and status 1.
 */
#include "main/dispatch.hpp"

#include <unistd.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "main/roles.hpp"
#include "main/server.hpp"

namespace vorn::main {
namespace {

// The count includes the sub-command word itself, so Exactly2 means the word and one argument.
enum class Words { Exactly1, Exactly2, OneOrMore };

struct Row {
  std::string_view word;
  Words words;
  bool admin;
  std::string_view adminMessage;  // empty: the default sentence
  RoleFunc run;
};

constexpr std::string_view DefaultAdminMessage = "Appliance administrator privileges required";

// Checked in order; the first match wins. Anything else starts the dashboard server.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {"ssh", Words::Exactly1, true, "Run sudo korvel-vorn ssh on the Vorn OS appliance.", roles::ssh},
      {"terminal-session", Words::Exactly1, true, {}, roles::terminalSession},
      {"show-dashboard", Words::Exactly1, true, {}, roles::showDashboard},
      {"update-reboot-due", Words::Exactly1, false, {}, roles::updateRebootDue},
      {"measure-idle", Words::Exactly1, false, {}, roles::measureIdle},
      {"update-sign", Words::OneOrMore, false, {}, roles::updateSign},
      {"update-recover-backend", Words::Exactly1, false, {}, roles::updateRecoverBackend},
      {"update-install-backend", Words::OneOrMore, false, {}, roles::updateInstallBackend},
      {"update-background", Words::Exactly1, false, {}, roles::updateBackground},
      {"update-apply-staged", Words::Exactly1, false, {}, roles::updateApplyStaged},
      {"update-validate-config", Words::Exactly2, false, {}, roles::updateValidateConfig},
      {"update-stage", Words::OneOrMore, false, {}, roles::updateStage},
      {"record-camera", Words::Exactly2, false, {}, roles::recordCamera},
      {"storage-code", Words::Exactly1, true, {}, roles::storageCode},
      {"admin-code", Words::Exactly1, true, {}, roles::adminCode},
      {"storage-helper", Words::Exactly1, true, {}, roles::storageHelper},
  };
  return rows;
}

// Word and count must both fit: "record-camera" alone has size 1, not 2, so it is refused here and
// ends up at the server.
bool matches(const Row& row, std::span<const std::string> words) {
  if (words.empty() || words[0] != row.word) return false;
  switch (row.words) {
    case Words::Exactly1: return words.size() == 1;
    case Words::Exactly2: return words.size() == 2;
    case Words::OneOrMore: return true;
  }
  return false;
}

}  // namespace

int Main(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and the range stays empty instead of running
  // backwards.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const Row& row : table()) {
    if (!matches(row, words)) continue;
    if (row.admin && ::geteuid() != 0) {
      log::Line(row.adminMessage.empty() ? DefaultAdminMessage : row.adminMessage);
      return 1;
    }
    // words[0] exists here, since matches refuses an empty list.
    std::vector<std::string> rest(words.begin() + 1, words.end());
    return row.run(rest);
  }
  return RunDashboardServer(words);
}

}  // namespace vorn::main
