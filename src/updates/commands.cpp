/*
 * Runs the update sub-commands around two status files, the install state and one install lock.
 * The background check stages a release per feed and saves its outcome; the automatic install
 * reads that outcome back, picks a newer backend release and passes its path as flags to the same
 * function the manual install uses. That function holds the lock while it settles an interrupted
 * install, switches the executable, waits for health and, on failure, rolls back and restarts.
 * Start-up recovery takes the same lock and undoes a pending install without restarting anything.
 */
#include "updates/commands.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "files/file_lock.hpp"
#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "flags/flag_set.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "text/ascii.hpp"
#include "updates/install_state.hpp"
#include "updates/release.hpp"
#include "updates/stage.hpp"

namespace vorn::updates {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

std::string joinErrors(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The chmod is needed because mkdir's mode is cut by the umask and an existing directory keeps its
// old mode. Callers keep the returned lock in a local until they return, so recovery, switch and
// rollback all happen under it.
Result<files::FileLock> lockBackendInstall(const platform::System& sys) {
  const std::string dir = sys.path(paths::InstallDir);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SystemError("create " + dir, errno);
  if (::chmod(dir.c_str(), 0755) != 0) return SystemError("chmod " + dir, errno);
  return files::TryLock(sys.path(paths::InstallLock), 0600);
}

// A status that can't be saved is only logged, so it never changes the result of the install or
// recovery being reported.
void reportBackendInstall(const platform::System& sys, std::string_view result) {
  if (auto st = SaveStatus(sys.path(paths::UpdateInstallStatus), result, {}); !st)
    log::Printf("Backend installation status unavailable: {}", st.error().text());
}

Error joined(const Error& a, const std::optional<Error>& b) {
  if (!b) return a;
  return Error(a.text() + "\n" + b->text());
}

}  // namespace

// For the backend, the feed's configured sequence may lag behind what was really installed, so the
// higher of the two wins: installed 5 with state 7 gives 7. A missing state file reads as sequence
// 0 and leaves the feed's value. A pending install is an error, since it may yet be rolled back.
// Other components have no state here and use the feed's value alone.
Result<std::uint64_t> updateFloor(const UpdateFeed& feed, const std::string& statePath) {
  if (feed.component != "backend") return feed.installed;
  InstallState state;
  if (auto st = ReadInstallState(statePath, state); !st) return Error("installed backend sequence unavailable", st.error());
  if (state.pending) return Error("backend installation is pending");
  return std::max(feed.installed, state.sequence);
}

// Best effort: a directory that can't be opened or a file that can't be removed is passed over
// silently. The artifact named keepBase and its ".manifest" companion stay.
void pruneOldStagedArtifacts(const std::string& dir, const std::string& component, const std::string& channel,
                             const std::string& keepBase) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const std::string prefix = component + "-" + channel + "-";
  // Names are gathered first and unlinked after closedir, so the directory doesn't change while it
  // is being read.
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) != 0 || name == keepBase || name == keepBase + ".manifest") continue;
    doomed.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : doomed) ::unlink((dir + "/" + name).c_str());
}

Status backgroundUpdates(const platform::System& sys, const UpdateSettings& s) {
  std::vector<StagedRelease> staged;
  std::vector<std::string> failures;
  // The work sits in a lambda so that its early returns, such as a missing directory or an
  // unreadable key, still reach the SaveStatus call below and get recorded as "failed".
  auto run = [&]() -> Status {
    if (s.stateDirectory.empty()) return Error("update state directory unavailable");
    // The feeds and the key are taken from the same place: both from the credentials directory
    // when it is set, otherwise both from the system paths.
    const bool creds = !s.credentialsDirectory.empty();
    const std::string feedsPath = creds ? s.credentialsDirectory + "/updates.json" : sys.path(paths::UpdateFeeds);
    const std::string keyPath = creds ? s.credentialsDirectory + "/update-public.key" : sys.path(paths::UpdatePublicKey);
    auto feeds = readUpdateFeeds(feedsPath);
    if (!feeds) return feeds.error();
    auto key = readUpdateKey(keyPath);
    if (!key) return key.error();
    // This one deadline covers all feeds together, so a slow download leaves less time for the
    // feeds after it.
    const auto ctx = tasks::Context::background().withTimeout(1800s);
    http::ClientOptions options = s.client;
    options.timeout = 1500s;
    const http::Client client(options);
    for (const UpdateFeed& feed : *feeds) {
      const std::string who = feed.component + "/" + feed.channel;
      auto floor = updateFloor(feed, sys.path(paths::InstallStateFile));
      // A feed that fails is noted and skipped, so the others still get staged. Any noted failure
      // makes the whole run fail at the end.
      if (!floor) {
        failures.push_back(who + ": " + floor.error().text());
        continue;
      }
      Staged out;
      auto st = StageRelease(ctx, client, feed.manifest, *key, *floor, feed.component, feed.channel, s.stateDirectory, out);
      if (!st) {
        if (st.error().is(UpToDateKind)) log::Printf("{}: already up to date", who);
        else failures.push_back(who + ": " + st.error().text());
        continue;
      }
      const Manifest& m = out.result.manifest;
      staged.push_back(StagedRelease{m.component, m.channel, m.sequence, static_cast<std::uint64_t>(m.size),
                                     out.result.fromCache ? "cached" : "downloaded", m.sha256});
      const std::string base = StagedName(m);
      log::Printf("{}: signed artifact verified at {}", who, base);
      // Older artifacts go only once their replacement has been staged, so a failed download
      // leaves the previous ones in place.
      pruneOldStagedArtifacts(s.stateDirectory, feed.component, feed.channel, base);
    }
    if (!failures.empty()) return Error(joinErrors(failures));
    return {};
  };
  Status result = run();
  // A failure outweighs success: with one feed staged and another failed, the outcome is "failed"
  // although the staged release is still listed. applyStagedBackend refuses such a status.
  const char* outcome = !result ? "failed" : (staged.empty() ? "up-to-date" : "verified");
  if (auto st = SaveStatus(sys.path(paths::UpdateCheckStatus), outcome, staged); !st) {
    Error unavailable("update check status unavailable", st.error());
    // Losing the status file fails even a good run, because the automatic install depends on it.
    // If the run had failed already, both errors are kept.
    return result ? Status(unavailable) : Status(joined(result.error(), unavailable));
  }
  return result;
}

// The references returned by the flag set hold the defaults until parse fills them in. Unlike the
// background check, this doesn't consult the install state: the floor is just the -installed
// value. Only the staged path is written to out.
Status stageUpdate(const std::vector<std::string>& args, const UpdateSettings& s, std::ostream& out, bool& help) {
  flags::FlagSet fs("update-stage");
  std::string& manifest = fs.string("manifest", "", "HTTPS URL of a signed release manifest");
  std::string& keyPath = fs.string("key", "", "Path to a trusted base64 Ed25519 public key");
  std::string& component = fs.string("component", "", "os, backend, dashboard, nvr or tv");
  std::string& channel = fs.string("channel", "stable", "Release channel");
  std::uint64_t& installed = fs.unsignedInteger("installed", 0, "Installed release sequence");
  std::string& dir = fs.string("dir", "", "Private staging directory");
  const auto parsed = fs.parse(args);
  if (parsed == flags::Parsed::Help) {
    help = true;
    return {};
  }
  if (parsed == flags::Parsed::Failed) return Error("invalid update-stage flags");
  if (dir.empty() || manifest.empty() || keyPath.empty() || component.empty() || !fs.args().empty())
    return Error("manifest, key, component and dir are required");
  auto key = readUpdateKey(keyPath);
  if (!key) return key.error();
  const http::Client client(s.client);
  auto path = Stage(tasks::Context::background().withTimeout(1800s), client, manifest, *key, installed, component,
                    channel, dir);
  if (!path) return path.error();
  out << *path << "\n";
  out.flush();
  return {};
}

// Loads both files with the readers backgroundUpdates uses, but stages nothing and writes no
// status.
Status validateUpdateConfig(const std::string& directory) {
  auto feeds = readUpdateFeeds(directory + "/updates.json");
  if (!feeds) return feeds.error();
  auto key = readUpdateKey(directory + "/update-public.key");
  if (!key) return key.error();
  return {};
}

// Success needs a healthy answer; every other answer leads to another poll until the context ends.
// Callers must therefore pass a context with a deadline, or a backend that never gets healthy
// would keep this waiting forever.
Status restartBackend(const platform::System& sys, const tasks::Context& ctx, const UpdateSettings& s) {
  const std::string systemctl = sys.path(paths::Systemctl);
  auto restarted = process::Command{systemctl, {"restart", "korvel-vorn.service"}}.combineOutput().run(ctx);
  if (auto st = process::Check(restarted); !st) return st;
  (void)process::Command{systemctl, {"try-restart", "korvel-vorn-record@*.service"}}.combineOutput().run(ctx);

  http::ClientOptions o;
  // A short limit per request keeps one hanging answer from using up the caller's whole deadline.
  o.timeout = 1s;
  o.maxBodyBytes = 8192;
  o.overflow = http::Overflow::Truncate;
  const http::Client client(o);
  for (;;) {
    if (auto got = client.get(ctx, s.healthURL); got && got->status == 200) {
      auto doc = json::Parse(got->body);
      if (doc && doc->is_object()) {
        // The defaults count as unhealthy, so an answer lacking either field is polled again. The
        // bound is strict: agentSeconds of 2 isn't enough, 2.5 is.
        std::string mode;
        double agentSeconds = 0;
        json::Fields f(*doc, json::Mode::Lenient);
        f.get("mode", mode).get("agentSeconds", agentSeconds);
        if (f.finish() && mode == "appliance" && agentSeconds > 2) return {};
      }
    }
    if (!ctx.sleepFor(s.pollInterval)) break;
  }
  if (auto e = ctx.err()) return *e;
  return Error("health check ended");
}

Status applyBackendUpdate(const platform::System& sys, const std::vector<std::string>& args, const UpdateSettings& s,
                          bool& help) {
  flags::FlagSet fs("update-install-backend");
  std::string& artifact = fs.string("artifact", "", "Path to a staged backend artifact");
  std::string& channel = fs.string("channel", "stable", "Release channel");
  std::uint64_t& installed = fs.unsignedInteger("installed", 0, "Existing release sequence for the initial install");
  const auto parsed = fs.parse(args);
  if (parsed == flags::Parsed::Help) {
    help = true;
    return {};
  }
  if (parsed == flags::Parsed::Failed) return Error("invalid update-install-backend flags");
  if (::geteuid() != 0 || artifact.empty() || !fs.args().empty())
    return Error("run this command as root on Vorn OS amd64 with a staged artifact");

  auto lock = lockBackendInstall(sys);
  if (!lock) return Error("unable to acquire backend install lock", lock.error());
  const std::string target = sys.path(paths::Executable);
  const std::string statePath = sys.path(paths::InstallStateFile);
  const auto ctx = tasks::Context::background().withTimeout(s.installLimit);

  // A pending state means an earlier install never settled. The old executable is restored and
  // restarted, and the command still ends with an error, so the requested artifact isn't installed
  // in the same run.
  auto repaired = RecoverInstall(target, statePath);
  if (!repaired) return repaired.error();
  if (*repaired) {
    reportBackendInstall(sys, "interrupted-rollback");
    if (auto st = restartBackend(sys, ctx, s); !st) return Error("previous binary restored, but restart failed", st.error());
    return Error("an interrupted update was rolled back; review its logs before retrying");
  }

  auto key = readUpdateKey(sys.path(paths::UpdatePublicKey));
  if (!key) return key.error();
  // Tells whether the service was restarted during this install. Once it was, the new executable
  // may be running, and putting the file back isn't enough without another restart.
  bool checkStarted = false;
  InstallRequest req;
  req.publicKey = *key;
  req.manifestPath = artifact + ".manifest";
  req.artifactPath = artifact;
  req.channel = channel;
  req.target = target;
  req.statePath = statePath;
  req.minimum = installed;
  req.check = [&](const tasks::Context& c) {
    checkStarted = true;
    return restartBackend(sys, c, s);
  };
  auto st = InstallBackend(sys, ctx, req);
  if (st) {
    reportBackendInstall(sys, "installed");
    return {};
  }
  const Error failure = st.error();
  // The install's context may have run out, for instance while waiting for health, so the rollback
  // restart gets a deadline of its own.
  const auto rollbackCtx = tasks::Context::background().withTimeout(s.rollbackLimit);
  // Returns false in two different cases: the failure came before the pending state was written,
  // or installBinary already rolled back after a failed check. checkStarted separates them below.
  auto rolled = RecoverInstall(target, statePath);
  if (!rolled) {
    reportBackendInstall(sys, "recovery-failed");
    return joined(failure, rolled.error());
  }
  // Nothing was switched and nothing restarted, so the running backend is left alone. An
  // up-to-date release isn't a rejection and leaves the last saved status as it was.
  if (!*rolled && !checkStarted) {
    if (!failure.is(UpToDateKind)) reportBackendInstall(sys, "rejected");
    return failure;
  }
  if (auto restarted = restartBackend(sys, rollbackCtx, s); !restarted) {
    reportBackendInstall(sys, "recovery-failed");
    return joined(failure, restarted.error());
  }
  reportBackendInstall(sys, "rolled-back");
  return failure;
}

Status applyStagedBackend(const platform::System& sys, const UpdateSettings& s) {
  if (::geteuid() != 0) return Error("automatic installation requires root on Vorn OS amd64");
  // A failed repair doesn't hold back the backend update.
  if (s.repairRemoteScreen)
    if (Status st = s.repairRemoteScreen(); !st) log::Printf("Remote screen repair pending: {}", st.error().text());
  auto feeds = readUpdateFeeds(sys.path(paths::UpdateFeeds));
  if (!feeds) return feeds.error();
  for (const UpdateFeed& feed : *feeds) {
    if (!feed.autoInstall()) continue;
    auto text = files::ReadFilePrefix(sys.path(paths::UpdateCheckStatus), 8192);
    if (!text) return text.error();
    auto doc = json::ParseFirst(*text, 8192);
    if (!doc) return doc.error();
    UpdateStatus check;
    std::optional<std::string> at;
    json::Fields f(*doc, json::Mode::Lenient);
    f.get("result", check.result).get("at", at).get("releases", check.releases);
    if (auto st = f.finish(); !st) return st;
    // "up-to-date" is accepted too; its release list is empty, so no release is picked and the
    // feed is skipped.
    if (check.result != "verified" && check.result != "up-to-date")
      return Error("update check did not complete successfully");
    const StagedRelease* pick = nullptr;
    for (const StagedRelease& r : check.releases)
      if (r.component == "backend" && r.channel == feed.channel && r.sequence > feed.installed) {
        pick = &r;
        break;
      }
    if (!pick) continue;
    // The artifact path below is built from the system path, so the check must have staged into
    // that same directory.
    if (s.stateDirectory != sys.path(paths::UpdatesStateDir)) return Error("unexpected update state directory");
    // The digest becomes part of a file name, so it must be exactly 64 hex digits, which rules out
    // slashes and dots. Upper case is folded first.
    const std::string sha = text::Lower(pick->sha256);
    if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos)
      return Error("invalid staged backend digest");
    const std::string artifact = sys.path(paths::UpdatesStateDir) + "/backend-" + feed.channel + "-" +
                                 std::to_string(pick->sequence) + "-" + sha + ".verified";
    // The picked sequence is above feed.installed, hence at least 1, and the subtraction can't
    // wrap. Sequence 12 with installed 10 gives 11.
    const std::uint64_t minimum = std::max(pick->sequence - 1, feed.installed);
    bool help = false;
    // Returning here means at most one install per run; feeds after this one aren't looked at.
    return applyBackendUpdate(
        sys, {"-artifact", artifact, "-channel", feed.channel, "-installed", std::to_string(minimum)}, s, help);
  }
  return {};
}

Status recoverBackendAtStart(const platform::System& sys, const UpdateSettings&, std::ostream& out) {
  if (::geteuid() != 0) return Error("backend recovery requires root on Vorn OS");
  auto lock = lockBackendInstall(sys);
  if (!lock) {
    // A running installer owns the executable; it repairs what it started.
    if (lock.error().is(files::LockBusy)) return {};
    return lock.error();
  }
  // Only the file is put back. There is no restart here, unlike in applyBackendUpdate.
  auto rolled = RecoverInstall(sys.path(paths::Executable), sys.path(paths::InstallStateFile));
  if (!rolled) return rolled.error();
  if (*rolled) {
    reportBackendInstall(sys, "interrupted-rollback");
    out << "Restored the previous backend after an interrupted update.\n";
    out.flush();
  }
  return {};
}

}  // namespace vorn::updates
