#pragma once
// The bodies of the sub-commands. Each takes the words after the sub-command word and
// returns the exit status: an error is logged as one line and gives 1.
#include <functional>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace vorn::main {

using RoleFunc = int (*)(const std::vector<std::string>& args);

// Logs a failed sub-command's error and gives its exit status.
int exitStatus(const Status& st);

namespace roles {
int ssh(const std::vector<std::string>&);
int terminalSession(const std::vector<std::string>&);
int showDashboard(const std::vector<std::string>&);
int updateRebootDue(const std::vector<std::string>&);
int measureIdle(const std::vector<std::string>&);
int updateSign(const std::vector<std::string>&);
int updateRecoverBackend(const std::vector<std::string>&);
int updateInstallBackend(const std::vector<std::string>&);
int updateBackground(const std::vector<std::string>&);
int updateApplyStaged(const std::vector<std::string>&);
int updateValidateConfig(const std::vector<std::string>&);
int updateStage(const std::vector<std::string>&);
int recordCamera(const std::vector<std::string>&);
int storageCode(const std::vector<std::string>&);
int adminCode(const std::vector<std::string>&);
int storageHelper(const std::vector<std::string>&);
}  // namespace roles

}  // namespace vorn::main
