#pragma once
// NetworkManager's command-line tools as the network readers and changes run them: started
// directly under LC_ALL=C, standard output trimmed, standard error dropped.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.hpp"
#include "storageadmin/protocol/request.hpp"
#include "tasks/context.hpp"

namespace vorn::storageadmin {

struct CommandRun {
  std::optional<std::string> out;  // trimmed standard output on success
  std::string error;               // why it failed otherwise
};

// `program` (a path of the seam) with `args`; `limit` is its own time limit when given.
CommandRun RunNetworkCommand(const platform::System& sys, std::string_view program, std::vector<std::string> args,
                             const tasks::Context& ctx, std::optional<std::chrono::seconds> limit = {});

// A canonical UUID in either letter case.
bool IsUUID(std::string_view text);

// An answer with `ok` false and this message.
Result Refusal(std::string message);

}  // namespace vorn::storageadmin
