/*
 * Brings the kiosk's programs and configuration files to the state the executable carries.
 * ensureRemoteScreen installs the packages if a program is missing, compares each kiosk file with
 * its embedded copy and replaces those that differ, then has systemd-tmpfiles act on the screen's
 * entry. The display manager is restarted only when something changed, so a repeat run on a sound
 * system leaves the screen alone. The first error ends the sequence.
 */
#include "main/remote_screen.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "files/atomic_file.hpp"
#include "files/directories.hpp"
#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "storageadmin/package_bundles.hpp"

namespace vorn::main {
namespace paths = platform::paths;
namespace {

struct KioskFile {
  std::string_view target;
  mode_t mode;  // of a new file; an existing one keeps its own
};

constexpr KioskFile KioskFiles[] = {
    {paths::KioskScript, 0755},
    {paths::ScreenCompositorConfig, 0644},
    {paths::ScreenServerConfig, 0644},
    {paths::ScreenTmpfiles, 0644},
};

// 1 MiB, the limit given for reading an installed file.
constexpr std::size_t MaxKioskFile = 1 << 20;

// True when the program is missing; another lookup failure is an error.
Result<bool> missing(const platform::System& sys, std::string_view program) {
  struct stat st {};
  const std::string path = sys.path(program);
  if (::stat(path.c_str(), &st) == 0) return false;
  // Only ENOENT means missing. Any other failure, such as a denied directory, says nothing about
  // the program and must not set off an installation.
  if (errno == ENOENT) return true;
  return SystemError("stat " + path, errno);
}

// Puts back the embedded copy; true when the file changed.
Result<bool> repair(const platform::System& sys, const embed::Tree& assets, const KioskFile& f) {
  auto embedded = assets.open("os/rootfs" + std::string(f.target));
  if (!embedded) return embedded.error();
  const std::string path = sys.path(f.target);
  auto installed = files::ReadFile(path, MaxKioskFile);
  // Equal bytes end the repair without a write, which is what spares the restart later. The mode
  // is not compared.
  if (installed && *installed == embedded->data) return false;
  // Only an absent file may be written afresh; one that could not be read for another reason is
  // left as it is.
  if (!installed && !installed.error().is(files::NotFound)) return installed.error();
  if (Status st = files::MakeDirectory(std::filesystem::path(path).parent_path().string(), 0755, true); !st) return st.error();
  files::WriteOptions o;
  o.mode = f.mode;
  struct stat st {};
  // The mask drops the file type and keeps the permission and special bits: 0100644 becomes 0644.
  if (::stat(path.c_str(), &st) == 0) o.mode = st.st_mode & 07777;
  o.tempPrefix = ".korvel-vorn-";
  // A new file beside it, renamed over it: the running kiosk shell keeps reading the old one.
  if (Status w = files::WriteReplacing(path, embedded->data, o); !w) return w.error();
  return true;
}

Status run(const platform::System& sys, const tasks::Context& ctx, std::string_view program, std::vector<std::string> args) {
  return process::Check(process::Command{sys.path(program), std::move(args)}
                            .stdoutTo(process::Output::Discard)
                            .stderrTo(process::Output::Discard)
                            .run(ctx));
}

}  // namespace

Status ensureRemoteScreen(const platform::System& sys, const embed::Tree& assets, std::string_view bundle) {
  bool packagesMissing = false;
  for (std::string_view program : {paths::Labwc, paths::Wayvnc}) {
    auto m = missing(sys, program);
    if (!m) return m.error();
    packagesMissing = packagesMissing || *m;
  }
  if (packagesMissing)
    if (Status st = storageadmin::InstallScreenPackages(sys, bundle); !st) return st;
  // New packages count as a change even when all the files already match.
  bool changed = packagesMissing;
  for (const KioskFile& f : KioskFiles) {
    auto repaired = repair(sys, assets, f);
    if (!repaired) return repaired.error();
    changed = changed || *repaired;
  }
  // Both commands below run under this one 20-second context.
  const auto ctx = tasks::Context::background().withTimeout(std::chrono::seconds(20));
  // Runs after the repairs, since it reads a file that the loop may just have put back, and before
  // the restart, so that the runtime directory is there when the kiosk starts.
  if (Status st = run(sys, ctx, paths::SystemdTmpfiles, {"--create", sys.path(paths::ScreenTmpfiles)}); !st) return st;
  if (changed) return run(sys, ctx, paths::Systemctl, {"restart", "greetd.service"});
  return {};
}

}  // namespace vorn::main
