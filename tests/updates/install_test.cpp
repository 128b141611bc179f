// Installing a staged backend release into a temporary root: systemctl is a scripted fake,
// the dashboard's health answer a loopback stand-in, and a crash is simulated after every
// install step.
#include "updates/install.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "crypto/sha256.hpp"
#include "files/file_lock.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "platform/paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "updates/commands.hpp"
#include "updates/install_state.hpp"
#include "updates/release.hpp"
#include "updates/update_status.hpp"
#include "updates/signing_keys.hpp"

namespace vorn::updates {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using namespace std::chrono_literals;

// The restarted dashboard's /api/health: the old executable always comes up healthy, a new
// one answers what the test sets.
class HealthStandIn {
 public:
  // The handler reads oldRunning_, mode_ and seconds_, which are declared before server_ and so
  // are built before it and destroyed after it. Keep that order. The two settings are atomic
  // because the test may change them while the server answers from another thread.
  explicit HealthStandIn(std::function<bool()> oldRunning)
      : oldRunning_(std::move(oldRunning)), server_([this](http::ResponseWriter& w, http::Request&) {
          w.header().set("Content-Type", "application/json");
          w.writeHeader(200);
          // Asked afresh for each request, so the answer turns healthy again as soon as a rollback
          // puts the old executable back, whatever the test has set.
          const bool old = oldRunning_();
          // The || binds tighter than the conditional: the mode is "preview" just when the new
          // executable runs and the test asked for it.
          std::string mode = old || mode_.load() ? "appliance" : "preview";
          const int seconds = old ? 30 : seconds_.load();
          (void)w.write(R"({"mode":")" + mode + R"(","agentSeconds":)" + std::to_string(seconds) + "}");
        }) {
    // Port 0 lets the system pick a free port, and listen hands back the address that was really
    // bound.
    auto bound = server_.listen("127.0.0.1:0");
    EXPECT_TRUE(bound);
    url_ = "http://" + *bound + "/api/health";
  }
  // Affects the new executable's answers alone; the old one keeps reporting 30 seconds in
  // appliance mode.
  void answer(bool appliance, int agentSeconds) {
    mode_ = appliance;
    seconds_ = agentSeconds;
  }
  const std::string& url() const { return url_; }

 private:
  std::function<bool()> oldRunning_;
  std::atomic<bool> mode_{true};
  std::atomic<int> seconds_{30};
  http::Server server_;
  std::string url_;
};

// Gives each test a temporary root with an old executable, a boot ID and the public key in place,
// a scripted systemctl and a local health address. Signing, hashing, locking and file switching
// run for real. root_ comes first among the members because those after it are built on it.
class Install : public ::testing::Test {
 protected:
  Install()
      : sys_(root_.system()), key_(root_), systemctl_(root_, paths::Systemctl),
        health_([this] { return root_.exists(paths::Executable) && target() == OldBinary; }) {
    // A fixed clock lets a test compare the recorded install time exactly.
    sys_.setClock([] { return std::chrono::system_clock::from_time_t(1700000000); });
    root_.write(paths::BootIdFile, "boot-7\n");
    root_.write(paths::Executable, OldBinary, 0755);
    root_.write(paths::UpdatePublicKey, crypto::Base64Encode(key_.publicKey()) + "\n");
    fs::create_directories(root_.path("/var/lib/korvel-vorn-update-status"));
    fs::create_directories(root_.path("/run/korvel-vorn-update-status"));
    settings_.healthURL = health_.url();
    // Health is polled every 20 ms and given up after 3 s, so the tests with an unhealthy
    // dashboard end quickly.
    settings_.pollInterval = 20ms;
    settings_.installLimit = 3s;
    settings_.rollbackLimit = 3s;
    settings_.stateDirectory = root_.path(paths::UpdatesStateDir);
  }

  // A signed backend release staged as the background check leaves it; returns its path.
  std::string staged(std::uint64_t seq, const std::string& body) {
    const std::string built = root_.write("/build/korvel-vorn", body);
    auto env = key_.sign(built, "backend", "stable", seq);
    EXPECT_TRUE(env);
    // The name is made of component, channel, sequence and the SHA-256 of the content, as in
    // backend-stable-4- followed by the hex digest and .verified. The manifest sits beside it
    // under the same name with .manifest added.
    const std::string path = root_.path(paths::UpdatesStateDir) + "/backend-stable-" + std::to_string(seq) + "-" +
                             crypto::Sha256File(built)->hex + ".verified";
    fs::create_directories(root_.path(paths::UpdatesStateDir));
    fs::copy_file(built, path, fs::copy_options::overwrite_existing);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller can read the manifest.
    std::ofstream(path + ".manifest") << *env;
    return path;
  }
  // Goes through the command with its flags, so its status file and its recovery are part of what
  // is tested. The installed argument is the sequence the caller claims to have, apart from the
  // one recorded in the state file.
  Status install(const std::string& artifact, std::uint64_t installed = 0) {
    bool help = false;
    return applyBackendUpdate(sys_, {"-artifact", artifact, "-installed", std::to_string(installed)}, settings_, help);
  }
  std::string target() const { return root_.read(paths::Executable); }
  // An install that stops after `crashAt` as a power cut would stop it: nothing after the
  // step runs, the command's own recovery included.
  Status crash(const std::string& artifact, InstallStep crashAt) {
    // The request is filled in by hand and given straight to InstallBackend, which leaves out the
    // recovery that applyBackendUpdate adds around it.
    InstallRequest req;
    req.publicKey = key_.publicKey();
    req.manifestPath = artifact + ".manifest";
    req.artifactPath = artifact;
    req.channel = "stable";
    req.target = root_.path(paths::Executable);
    req.statePath = root_.path(paths::InstallStateFile);
    req.check = [&](const tasks::Context& c) { return restartBackend(sys_, c, settings_); };
    // An error from this hook ends the install right after the named step; for other steps it
    // returns success and the install goes on.
    req.afterStep = [crashAt](InstallStep s) -> Status { return s == crashAt ? Status(Error("power cut")) : Status(); };
    // The command is not there to prepare the install directory, so the test makes it.
    fs::create_directories(root_.path(paths::InstallDir));
    return InstallBackend(sys_, tasks::Context().withTimeout(10s), req);
  }
  // An absent state file reads as the zero state, so this also works when nothing has been
  // recorded yet.
  InstallState state() const {
    InstallState s;
    EXPECT_TRUE(ReadInstallState(root_.path(paths::InstallStateFile), s));
    return s;
  }
  // Empty text means that no status could be read, which the tests use to show that none was
  // written.
  std::string outcome() const {
    auto s = ReadUpdateStatus(root_.path(paths::UpdateInstallStatus));
    return s ? s->result : "";
  }

  // The old and new executables differ in their text, so reading the target tells which one is in
  // place.
  static constexpr const char* OldBinary = "#!/bin/sh\necho old\n";
  testing::TempRoot root_;
  platform::System sys_;
  testing::SigningKey key_;
  testing::FakeProgram systemctl_;
  HealthStandIn health_;
  UpdateSettings settings_;
};

TEST_F(Install, FirstInstallRestartsAndRecords) {
  const std::string artifact = staged(1, "#!/bin/sh\necho new\n");
  ASSERT_TRUE(install(artifact)) << "install failed";
  EXPECT_EQ(target(), "#!/bin/sh\necho new\n");
  // The old executable is kept beside the new one, which is what a rollback needs.
  EXPECT_EQ(root_.read("/usr/local/bin/korvel-vorn.previous"), OldBinary);
  struct stat st {};
  ASSERT_EQ(::stat(root_.path(paths::Executable).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const InstallState s = state();
  EXPECT_EQ(s.sequence, 1u);
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.bootId, "boot-7");
  EXPECT_EQ(s.installedAt, sys_.now());
  EXPECT_EQ(outcome(), "installed");
  // The dashboard is restarted first. The recorders get try-restart, which leaves units that are
  // not running stopped.
  EXPECT_EQ(systemctl_.callLines(),
            (std::vector<std::string>{"restart korvel-vorn.service", "try-restart korvel-vorn-record@*.service"}));
  ASSERT_EQ(::stat(root_.path(paths::InstallDir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Install, RefusalsLeaveTheApplianceAsItWas) {
  // create_directories returns false when the directory already exists, which is no failure here.
  ASSERT_TRUE(fs::create_directories(root_.path(paths::InstallDir)) || true);
  // The recorded sequence 5 sits between the releases tried below: 3 and 4 are not newer, while 9
  // is, so the cases with 9 are refused for their content or manifest and not for their number.
  ASSERT_TRUE(WriteState(root_.path(paths::InstallStateFile), InstallState{5, false, "boot-1", std::nullopt}));
  struct Case {
    const char* name;
    std::function<std::string()> artifact;
    std::uint64_t installed;
    const char* error;
    const char* outcome;
  };
  // The first case is stopped by the -installed flag, since 4 equals 4, and leaves no status. The
  // second gets past the flag, as 3 is above 2, but not past the recorded 5, and is reported as
  // rejected.
  const Case cases[] = {
      {"already installed", [&] { return staged(4, "four"); }, 4, "release is already installed", ""},
      {"not above backend.json", [&] { return staged(3, "three"); }, 2,
       "release sequence is not newer or an installation is pending", "rejected"},
      {"tampered", [&] {
         const std::string p = staged(9, "nine bytes");
         // The changed text is as long as the signed one, ten bytes, so the size still matches and
         // the hash has to catch it.
         std::ofstream(p) << "nine bytez";
         return p;
       }, 0, "artifact failed the signed size or SHA-256 verification", "rejected"},
      {"no manifest", [&] {
         const std::string p = staged(9, "nine");
         fs::remove(p + ".manifest");
         return p;
       }, 0, "unable to read release manifest", "rejected"},
  };
  for (const auto& c : cases) {
    // Without this, the status of the previous case could pass for this one's, and a case that
    // writes none could not be told apart.
    fs::remove(root_.path(paths::UpdateInstallStatus));
    auto st = install(c.artifact(), c.installed);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(outcome(), c.outcome) << c.name;
    EXPECT_EQ(target(), OldBinary) << c.name;
    // The backup is absent too, so the refusal comes before the step that links the old
    // executable.
    EXPECT_FALSE(fs::exists(root_.path("/usr/local/bin/korvel-vorn.previous"))) << c.name;
    EXPECT_EQ(state().sequence, 5u);
    // Searching backwards from position 0 can match just at the start, so this looks for names
    // that begin with the temporary file prefix.
    for (const auto& e : fs::directory_iterator(root_.path("/usr/local/bin")))
      EXPECT_EQ(e.path().filename().string().rfind(".vorn-update-", 0), std::string::npos) << c.name;
  }
  // A refusal must not restart services, not even on the old executable.
  EXPECT_TRUE(systemctl_.calls().empty());
}

TEST_F(Install, UnhealthyDashboardIsRolledBack) {
  // Each answer breaks one half of the health check: the first has the right mode but 2 seconds
  // where a healthy answer has 30, the second has 60 seconds but the mode "preview".
  const std::pair<bool, int> answers[] = {{true, 2}, {false, 60}};
  std::uint64_t seq = 1;
  for (const auto& [appliance, seconds] : answers) {
    health_.answer(appliance, seconds);
    auto st = install(staged(seq++, "#!/bin/sh\necho broken\n"));
    ASSERT_FALSE(st);
    // The text after the prefix is left open, as it differs with the reason for the failure.
    EXPECT_EQ(st.error().text().rfind("new backend failed its health check: ", 0), 0u) << st.error().text();
    EXPECT_EQ(outcome(), "rolled-back");
    EXPECT_EQ(target(), OldBinary);
    EXPECT_FALSE(state().pending);
    // The rolled-back release leaves no trace in the recorded sequence, which stays at 0 as before
    // the attempt.
    EXPECT_EQ(state().sequence, 0u);
  }
  // Each attempt restarted on the new executable, then again on the old one.
  EXPECT_EQ(systemctl_.callLines().size(), 8u);
}

// The scripted systemctl drops a marker file beside itself on the first restart and exits 1 on a
// later restart that finds it. Its test is for the exact word restart, so try-restart keeps
// succeeding.
TEST_F(Install, FailedRestartDuringRollbackNeedsAttention) {
  health_.answer(true, 1);
  // The first restart (of the new executable) works; the one after the rollback fails.
  systemctl_.setBody("if [ \"$1\" = restart ] && [ -e \"$0.once\" ]; then exit 1; fi; [ \"$1\" = restart ] && touch \"$0.once\"; exit 0");
  auto st = install(staged(1, "bad"));
  ASSERT_FALSE(st);
  // The old file is back in place, but it could not be restarted, so the outcome must not claim a
  // completed rollback.
  EXPECT_EQ(outcome(), "recovery-failed");
  EXPECT_EQ(target(), OldBinary);
}

TEST_F(Install, PendingStateIsRolledBackFirst) {
  const std::string artifact = staged(1, "#!/bin/sh\necho new\n");
  // Stopping after Switched leaves the new executable in place while the state is still pending,
  // the case in which a rollback has real work to do.
  ASSERT_FALSE(crash(artifact, InstallStep::Switched));
  ASSERT_TRUE(state().pending);
  // The second call puts the old executable back and ends with an error. It does not go on to
  // install, although the same artifact is valid, so installing takes a further call.
  auto st = install(artifact);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "an interrupted update was rolled back; review its logs before retrying");
  EXPECT_EQ(outcome(), "interrupted-rollback");
  EXPECT_EQ(target(), OldBinary);
}

// A crash after any step leaves the old executable or a pending state, and the start-up
// recovery always ends with the old executable and a settled state.
TEST_F(Install, CrashAfterEveryStepIsRecoverable) {
  // Listed in the order the install takes them. The comparison with PendingWritten below relies on
  // the enumerators having that same order.
  const InstallStep steps[] = {InstallStep::ManifestRead, InstallStep::Verified,    InstallStep::StateChecked,
                               InstallStep::TempCreated,  InstallStep::Copied,      InstallStep::BackupLinked,
                               InstallStep::PendingWritten, InstallStep::Switched,  InstallStep::Checked};
  // A new sequence in each round gives each staged file a name of its own.
  std::uint64_t seq = 1;
  for (InstallStep crashAt : steps) {
    SCOPED_TRACE(static_cast<int>(crashAt));
    root_.write(paths::Executable, OldBinary, 0755);
    // Each round begins with no recorded state, so a pending flag seen later comes from this
    // round's crash.
    fs::remove(root_.path(paths::InstallStateFile));
    const std::string artifact = staged(seq++, "#!/bin/sh\necho new\n");
    auto st = crash(artifact, crashAt);
    ASSERT_FALSE(st);
    ASSERT_EQ(st.error().text(), "power cut");
    // This is the rule recovery depends on: the pending state must be on disk before the target is
    // switched. After Switched the target is new but pending is set; after BackupLinked nothing is
    // pending but the target is still old.
    EXPECT_TRUE(target() == OldBinary || state().pending);

    std::ostringstream out;
    ASSERT_TRUE(recoverBackendAtStart(sys_, settings_, out));
    EXPECT_EQ(target(), OldBinary);
    EXPECT_FALSE(state().pending);
    // Holds even for a crash after Checked: the health check had passed, but the install was never
    // settled, so the release does not count as installed.
    EXPECT_EQ(state().sequence, 0u);
    // From PendingWritten on, recovery reports a restore, even for a crash at that very step, when
    // the target had not been switched yet. Before it there is nothing to undo and nothing is
    // printed.
    const bool wasPending = crashAt >= InstallStep::PendingWritten;
    EXPECT_EQ(out.str(), wasPending ? "Restored the previous backend after an interrupted update.\n" : "");
    if (wasPending) {
      EXPECT_EQ(outcome(), "interrupted-rollback");
    }
    // Clears the outcome so that the next round cannot pass on this round's status.
    fs::remove(root_.path(paths::UpdateInstallStatus));
  }
}

TEST_F(Install, RecoveryLeavesARunningInstallerAlone) {
  fs::create_directories(root_.path(paths::InstallDir));
  // A pending state is what recovery would otherwise roll back, so the lock is the one thing that
  // can hold it off here.
  ASSERT_TRUE(WriteState(root_.path(paths::InstallStateFile), InstallState{0, true, "", std::nullopt}));
  // The result is kept in a variable so that the lock stays held while recovery runs.
  auto held = files::TryLock(root_.path(paths::InstallLock));
  ASSERT_TRUE(held);
  std::ostringstream out;
  // A held lock counts as success, not as an error: start-up carries on and the running installer
  // settles its own state.
  EXPECT_TRUE(recoverBackendAtStart(sys_, settings_, out));
  EXPECT_TRUE(state().pending);
  EXPECT_EQ(out.str(), "");
}

TEST_F(Install, ApplyStagedFollowsTheCheck) {
  root_.write(paths::UpdateFeeds, R"([{"manifest":"https://r.example/b/m.json","component":"backend","channel":"stable","installed":3}])");
  const std::string artifact = staged(4, "#!/bin/sh\necho four\n");
  const std::string sha = crypto::Sha256File(artifact)->hex;
  // Writes the status that the background check would leave. The hash is that of the staged file,
  // so sequence 4 leads to the artifact on disk.
  auto check = [&](const std::string& result, std::uint64_t seq) {
    const std::vector<StagedRelease> releases = {StagedRelease{"backend", "stable", seq, 20, "downloaded", sha}};
    ASSERT_TRUE(SaveStatus(root_.path(paths::UpdateCheckStatus), result, releases));
  };
  // The release is listed as downloaded and newer than the feed's installed 3, yet the failed
  // check as a whole blocks it.
  check("failed", 4);
  auto failed = applyStagedBackend(sys_, settings_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "update check did not complete successfully");

  // Sequence 3 equals the feed's installed value, so there is nothing to do and that is a success.
  // No artifact with that sequence is staged.
  check("verified", 3);
  EXPECT_TRUE(applyStagedBackend(sys_, settings_));
  EXPECT_EQ(target(), OldBinary);

  check("verified", 4);
  // Everything else is ready for sequence 4, so the refusal comes from the directory alone; once
  // it is set back, the same call installs.
  settings_.stateDirectory = "/tmp/elsewhere";
  EXPECT_EQ(applyStagedBackend(sys_, settings_).error().text(), "unexpected update state directory");
  settings_.stateDirectory = root_.path(paths::UpdatesStateDir);
  ASSERT_TRUE(applyStagedBackend(sys_, settings_));
  EXPECT_EQ(target(), "#!/bin/sh\necho four\n");
  EXPECT_EQ(state().sequence, 4u);
  EXPECT_EQ(outcome(), "installed");
}

// The kiosk's files are put right first on every run; a failure there does not hold the
// update back, it is only logged.
TEST_F(Install, ApplyStagedRepairsTheRemoteScreenFirst) {
  int repairs = 0;
  // The counter shows that the repair ran exactly once, and the error it returns makes the run log
  // its failure.
  settings_.repairRemoteScreen = [&]() -> Status {
    ++repairs;
    return Error("the remote screen package bundle is unavailable in this Vorn OS release");
  };
  // The result is dropped because this test writes no feeds and no check status, so there is no
  // release to apply. What counts is that the repair was tried and logged.
  auto lines = vorn::testing::linesLoggedBy([&] { (void)applyStagedBackend(sys_, settings_); });
  EXPECT_EQ(repairs, 1);
  ASSERT_FALSE(lines.empty());
  // Looks at the first logged line, which shows that the repair comes before anything the update
  // itself logs.
  EXPECT_NE(lines[0].find(
                "Remote screen repair pending: the remote screen package bundle is unavailable in this Vorn OS release"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace vorn::updates
