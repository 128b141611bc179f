/*
 * Runs command-line tools for the network code and turns each outcome into either trimmed output
 * or an error text, with small helpers for checking identifiers and building refusals.
 */
#include "storageadmin/protocol/network_commands.hpp"

#include "patterns/pattern.hpp"
#include "process/command.hpp"
#include "text/ascii.hpp"

namespace vorn::storageadmin {

CommandRun RunNetworkCommand(const platform::System& sys, std::string_view program, std::vector<std::string> args,
                             const tasks::Context& ctx, std::optional<std::chrono::seconds> limit) {
  process::Command c(sys.path(program), std::move(args));
  // The C locale keeps the output untranslated, so callers can compare its words.
  c.env("LC_ALL", "C").stderrTo(process::Output::Discard);
  if (limit) c.timeout(*limit);
  auto r = c.run(ctx);
  // Must come before r->out is used, since a failed run may hold no output.
  if (auto st = process::Check(r); !st.ok()) return {std::nullopt, st.error().text()};
  return {std::string(text::Trim(r->out)), ""};
}

bool IsUUID(std::string_view text) {
  static const patterns::Pattern re("^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$");
  return re.fullMatch(text);
}

Result Refusal(std::string message) {
  Result r;
  r.message = std::move(message);
  return r;
}

}  // namespace vorn::storageadmin
