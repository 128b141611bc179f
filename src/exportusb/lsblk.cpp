/*
 * Runs lsblk and returns its JSON, adapting to programs that do not know the properties option.
 * RunLsblk tries with the option first; when refusedOption recognises the complaint, it notes the
 * program in a process-wide set and runs it again without. Later calls for the same path then skip
 * the first attempt. The last run's outcome goes through finish, which turns a failed run into an
 * error.
 */
#include "exportusb/lsblk.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "platform/paths.hpp"
#include "process/command.hpp"

namespace vorn::exportusb {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view PropertiesOption = "--properties-by";

// The lsblk programs (by path) that refused the option; one path in production.
struct Refusals {
  std::mutex mu;
  std::set<std::string> programs;
  bool has(const std::string& p) {
    std::lock_guard lock(mu);
    return programs.count(p) != 0;
  }
  void add(const std::string& p) {
    std::lock_guard lock(mu);
    programs.insert(p);
  }
};

Refusals& refusals() {
  static Refusals r;
  return r;
}

std::vector<std::string> arguments(std::string_view columns, bool withProperties) {
  std::vector<std::string> args{"--json", "--bytes", "--tree"};
  if (withProperties) {
    args.emplace_back(PropertiesOption);
    args.emplace_back("udev,none");
  }
  args.emplace_back("--output");
  args.emplace_back(columns);
  return args;
}

// getopt's complaint about the option, as util-linux prints it.
bool refusedOption(const process::Outcome& o) {
  // A run that was stopped or that succeeded proves nothing about the option, whatever it wrote to
  // standard error.
  if (o.stoppedBy != process::Stop::None || !o.exited || o.exitCode == 0) return false;
  return o.err.find("unrecognized option") != std::string::npos && o.err.find(PropertiesOption) != std::string::npos;
}

Result<process::Outcome> runOnce(const std::string& program, const tasks::Context& ctx, std::string_view columns,
                                 bool withProperties) {
  // Standard error is captured because refusedOption reads it. The 3 s count for each run
  // separately.
  return process::Command(program, arguments(columns, withProperties)).stderrTo(process::Output::Capture)
      .outputLimit(8 << 20).ownProcessGroup().timeout(3s).run(ctx);
}

Result<std::string> finish(const Result<process::Outcome>& r) {
  Status s = process::Check(r);
  if (!s) return Wrap("lsblk", s.error());
  // Cut-off JSON would only fail later as a decoding error, so the real reason is reported here.
  if (r->outTruncated) return Error("lsblk: output too large");
  return r->out;
}

}  // namespace

Result<std::string> RunLsblk(const platform::System& sys, const tasks::Context& ctx, std::string_view columns) {
  const std::string program = sys.path(platform::paths::Lsblk);
  if (refusals().has(program)) return finish(runOnce(program, ctx, columns, false));
  auto first = runOnce(program, ctx, columns, true);
  if (first && refusedOption(*first)) {
    refusals().add(program);
    return finish(runOnce(program, ctx, columns, false));
  }
  return finish(first);
}

}  // namespace vorn::exportusb
