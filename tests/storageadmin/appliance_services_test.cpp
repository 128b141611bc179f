/*
 * Checks how the appliance's services are set up: the texts embedded in the program, the files
 * installed from them and the systemctl calls that follow. Most tests run the whole set-up through
 * EnsureApplianceServices, or one of its steps directly, and then compare file contents, modes and
 * inodes with the recorded calls. Reading the calls consumes them, so a test takes or drops the
 * earlier ones before it checks a later run. The last test sends the same request over a unix
 * socket, with the real helper, a fixed answer, a silent peer or nobody at the other end.
 */
#include "storageadmin/appliance_services.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "embedded/assets.hpp"
#include "process/command.hpp"
#include "storageadmin/helper_actions.hpp"
#include "storageadmin/helper_fixture.hpp"
#include "storageadmin/managed_file.hpp"
#include "storageadmin/recorder_units.hpp"
#include "storageadmin/protocol/services_client.hpp"
#include "support/unix_listener.hpp"

namespace vorn::storageadmin {
namespace {

using Calls = std::vector<std::string>;

// A missing asset is reported with its path and yields an empty text; ASSERT cannot be used here
// because the function returns a value.
std::string embeddedText(std::string_view path) {
  auto f = embedded::assets().open(path);
  EXPECT_TRUE(f.ok()) << path;
  return f ? std::string(f->data) : std::string();
}

// These four are filled during static initialization, before a test runs, and serve both as input
// to the set-up and as the expected content of the installed files.
const std::string Timer = embeddedText("os/rootfs/etc/systemd/system/korvel-vorn-update.timer");
const std::string Socket = embeddedText("os/rootfs/etc/systemd/system/korvel-vorn-terminal.socket");
const std::string Service = embeddedText("os/rootfs/etc/systemd/system/korvel-vorn-terminal@.service");
const std::string Chromium = embeddedText("os/rootfs/etc/chromium.d/korvel-vorn-startup");

// OnBootSec and OnCalendar add up across a systemd unit and its drop-ins, so the two empty lines
// first clear what the installed timer had. Without them the old schedule would keep firing beside
// the new one. The calendar line fires at minutes 0, 5, 10 and so on.
const std::string DropIn =
    "[Timer]\nOnBootSec=\nOnCalendar=\nOnBootSec=2min\nOnCalendar=*-*-* *:00/5:00\nRandomizedDelaySec=30s\n"
    "AccuracySec=30s\nPersistent=true\n";

// The settings of one section of a unit text, as "Key=Value" lines in order.
std::vector<std::string> section(const std::string& unit, const std::string& name) {
  std::vector<std::string> out;
  bool in = false;
  size_t pos = 0;
  while (pos < unit.size()) {
    const size_t nl = unit.find('\n', pos);
    // A last line without a newline is still read: substr takes the rest and pos jumps to the end,
    // which stops the loop.
    const std::string line = unit.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? unit.size() : nl + 1;
    // A line that starts with '[' closes the current section unless it is exactly the wanted
    // header, so "[Timer] " with a trailing space does not open Timer.
    if (!line.empty() && line.front() == '[') in = line == "[" + name + "]";
    else if (in && !line.empty() && line.front() != '#') out.push_back(line);
  }
  return out;
}

// The install tests compare files with these same constants and would pass with a wrong embedded
// text. The contents are therefore spelled out here setting by setting.
TEST(EmbeddedServiceTexts, HoldWhatTheSetUpInstalls) {
  auto dropIn = updateTimerDropIn(Timer);
  ASSERT_TRUE(dropIn.ok()) << dropIn.error().text();
  EXPECT_EQ(*dropIn, DropIn);
  EXPECT_EQ(dropIn->size(), 128u);
  EXPECT_EQ(section(Timer, "Unit"), Calls{"Description=Check for Korvel Vorn updates every 5 minutes"});
  EXPECT_EQ(section(Timer, "Install"), Calls{"WantedBy=timers.target"});

  EXPECT_EQ(section(Socket, "Unit"), Calls{"Description=Korvel Vorn maintenance terminal socket"});
  // With Accept=yes systemd starts one instance of the matching template service per connection,
  // which is why the service's name ends in "@" and its input and output are the socket.
  // MaxConnections=1 allows one session at a time.
  EXPECT_EQ(section(Socket, "Socket"),
            (Calls{"ListenStream=/run/korvel-vorn-terminal.sock", "SocketGroup=vorn-storage", "SocketMode=0660",
                   "Accept=yes", "MaxConnections=1"}));
  EXPECT_EQ(section(Socket, "Install"), Calls{"WantedBy=sockets.target"});

  EXPECT_EQ(section(Service, "Unit"), Calls{"Description=Korvel Vorn maintenance terminal session"});
  EXPECT_EQ(section(Service, "Service"),
            (Calls{"ExecStart=/usr/local/bin/korvel-vorn terminal-session", "StandardInput=socket",
                   "StandardOutput=socket", "StandardError=journal", "RuntimeMaxSec=1h", "TimeoutStopSec=5s"}));
  // The socket unit starts the service, so it has no Install section and is not enabled by itself.
  EXPECT_TRUE(section(Service, "Install").empty());
  EXPECT_EQ(Service.find("[Install]"), std::string::npos);
}

TEST(EmbeddedServiceTexts, BrowserStartUpKeepsEarlierFlagsAndGoesDark) {
  // Run by a shell the way the browser's launcher reads it.
  const std::string script = "CHROMIUM_FLAGS='--earlier'\n" + Chromium +
                             "\nprintf '%s|%s|%s' \"$CHROMIUM_FLAGS\" \"$GTK_THEME\" \"$WLR_RENDERER\"\n";
  // With -e and -u a failing command or an unset variable in the text ends the script with an
  // error instead of passing unnoticed.
  auto run = process::Command{"/bin/sh", {"-euc", script}}.run(tasks::Context::background());
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->success()) << run->err;
  EXPECT_EQ(run->out, "--earlier --force-dark-mode --disable-gpu --disable-software-rasterizer|Adwaita:dark|pixman");
  EXPECT_EQ(Chromium.rfind("#", 0), 0u) << "starts with its comment line";
  // The first script prints shell variables, exported or not. env lists only what a child process
  // would inherit, so this run proves the two settings are exported.
  auto exported = process::Command{"/bin/sh", {"-euc", Chromium + "\nenv"}}.run(tasks::Context::background());
  ASSERT_TRUE(exported.ok());
  EXPECT_NE(exported->out.find("GTK_THEME=Adwaita:dark\n"), std::string::npos);
  EXPECT_NE(exported->out.find("WLR_RENDERER=pixman\n"), std::string::npos);
}

TEST(UpdateTimerDropIn, NeedsATimerSectionBeforeItsInstallSection) {
  // In turn: an empty text, no Timer section, Timer after Install, no Install at all, and a Timer
  // header spoiled by a trailing space.
  for (const char* bad : {"", "[Unit]\n[Install]\n", "[Install]\nWantedBy=x\n[Timer]\nOnBootSec=1\n",
                          "[Timer]\nOnBootSec=1\n", "[Timer] \n\n[Install]\n"}) {
    auto r = updateTimerDropIn(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "embedded update timer is invalid");
  }
  // An empty Timer section is valid: the result is the header and the two clearing lines, and the
  // blank line is dropped.
  EXPECT_EQ(*updateTimerDropIn("[Timer]\n\n[Install]\n"), "[Timer]\nOnBootSec=\nOnCalendar=\n");
}

// A machine on which no step has a reason to skip its work; tests take pieces away from it.
class ServicesSetUp : public HelperMachine {
 protected:
  ServicesSetUp() {
    // The update timer is set up only when both the feeds and the public key exist.
    root_.write(paths::UpdateFeeds, "{}");
    root_.write(paths::UpdatePublicKey, "key");
    // The browser's start-up file is written only into a folder that is already there.
    std::filesystem::create_directories(root_.path(paths::ChromiumSettingsDir));
  }
  Status run(const ServiceTexts& texts) { return EnsureApplianceServices(sys_, texts); }
  Status run() { return run(ServiceTexts{Timer, Socket, Service, Chromium}); }

  // Inode and modification time of every file the set-up installs.
  std::map<std::string, std::pair<ino_t, long>> identities() const {
    std::map<std::string, std::pair<ino_t, long>> out;
    for (auto p : {paths::HelperUnit, paths::RecorderDropIn, paths::UpdateTimerDropIn, paths::TerminalSocketUnit,
                   paths::TerminalServiceUnit, paths::ChromiumStartup}) {
      const struct stat st = lstatOf(p);
      // The inode changes when a file is replaced by a rename, the time when it is rewritten in
      // place, so the pair reveals either. Seconds are scaled to nanoseconds to keep two quick
      // writes apart.
      out[std::string(p)] = {st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000L};
    }
    return out;
  }
};

// The first two calls belong to the recording command, the rest to the reboot timer, the update
// timer and the terminal socket. A reload comes before each restart because systemd keeps using
// the old unit text until then; try-restart touches only recorders that are running.
const Calls FirstRun = {
    "daemon-reload",
    "--no-block try-restart korvel-vorn-record@*.service",
    "enable --now korvel-vorn-reboot.timer",
    "daemon-reload",
    "--no-block restart korvel-vorn-update.timer",
    "enable --now korvel-vorn-update.timer",
    "enable --now korvel-vorn-terminal.socket",
};
// The helper's unit as it must be installed, written out here: a wrong start command or a
// lost socket line must fail the tests, not pass by comparison with the same text.
const std::string InstalledHelperUnit =
    "[Unit]\n"
    "Description=Korvel Vorn authorized local appliance administration\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/korvel-vorn storage-helper\n"
    "StandardInput=socket\n"
    "StandardOutput=socket\n"
    "StandardError=journal\n"
    "RuntimeMaxSec=35min\n";

// Enabling is repeated on each run, whether or not a file changed; reloads and restarts follow
// only a written file.
const Calls RepeatRun = {
    "enable --now korvel-vorn-reboot.timer",
    "enable --now korvel-vorn-update.timer",
    "enable --now korvel-vorn-terminal.socket",
};

TEST_F(ServicesSetUp, InstallsEveryFileThenRepeatsWithoutWriting) {
  ASSERT_TRUE(run());
  EXPECT_EQ(newSystemctlCalls(), FirstRun);
  EXPECT_EQ(root_.read(paths::HelperUnit), InstalledHelperUnit);
  // The empty ExecStart= clears the unit's own command. A service that is not oneshot may have
  // just one, so a second without the clearing line would be refused.
  EXPECT_EQ(root_.read(paths::RecorderDropIn),
            "[Service]\nExecStart=\nExecStart=/usr/local/bin/korvel-vorn record-camera %i\n");
  EXPECT_EQ(root_.read(paths::UpdateTimerDropIn), DropIn);
  EXPECT_EQ(root_.read(paths::TerminalSocketUnit), Socket);
  EXPECT_EQ(root_.read(paths::TerminalServiceUnit), Service);
  EXPECT_EQ(root_.read(paths::ChromiumStartup), Chromium);
  // The mask 07777 drops the file type bits that st_mode also carries and leaves the permissions.
  for (auto p : {paths::HelperUnit, paths::RecorderDropIn, paths::UpdateTimerDropIn, paths::TerminalSocketUnit,
                 paths::TerminalServiceUnit, paths::ChromiumStartup})
    EXPECT_EQ(lstatOf(p).st_mode & 07777, 0644u) << p;
  for (auto d : {paths::RecorderDropInDir, paths::UpdateTimerDropInDir})
    EXPECT_EQ(lstatOf(d).st_mode & 07777, 0755u) << d;

  const auto before = identities();
  ASSERT_TRUE(run());
  EXPECT_EQ(newSystemctlCalls(), RepeatRun);
  // Equal inodes and times show the files were left alone, which equal contents would not.
  EXPECT_EQ(identities(), before);
  // Nothing but the installed files in the unit folders: no temporary survives.
  for (auto d : {"/etc/systemd/system", "/etc/systemd/system/korvel-vorn-record@.service.d",
                 "/etc/systemd/system/korvel-vorn-update.timer.d", "/etc/chromium.d"})
    for (const auto& [name, content] : listing(d)) EXPECT_NE(name.front(), '.') << d << "/" << name;
}

TEST_F(ServicesSetUp, DriftedDropInIsReplacedThenTheTimerRestarted) {
  ASSERT_TRUE(run());
  (void)newSystemctlCalls();
  std::string drifted = DropIn;
  // The last character is the newline, so size() - 2 is the final "e" of "true". The length stays
  // 128, and a comparison by size alone would miss the change.
  drifted[drifted.size() - 2] = 'x';
  root_.write(paths::UpdateTimerDropIn, drifted);
  ASSERT_TRUE(run());
  EXPECT_EQ(root_.read(paths::UpdateTimerDropIn), DropIn);
  // Only the update timer is reloaded and restarted: the recorder's files did not change, so its
  // two calls are absent.
  EXPECT_EQ(newSystemctlCalls(), (Calls{"enable --now korvel-vorn-reboot.timer", "daemon-reload",
                                        "--no-block restart korvel-vorn-update.timer",
                                        "enable --now korvel-vorn-update.timer", "enable --now korvel-vorn-terminal.socket"}));
}

TEST_F(ServicesSetUp, WithoutUpdateFilesOnlyTheRebootTimer) {
  for (auto gone : {paths::UpdateFeeds, paths::UpdatePublicKey}) {
    // The fixture's own machine holds both update files, so each round uses a new one and writes
    // just the file that is not `gone`.
    Machine m;
    m.root_.write(gone == paths::UpdateFeeds ? paths::UpdatePublicKey : paths::UpdateFeeds, "x");
    ASSERT_TRUE(ensureUpdateTimers(m.sys_, Timer)) << gone;
    EXPECT_EQ(m.newSystemctlCalls(), Calls{"enable --now korvel-vorn-reboot.timer"}) << gone;
    EXPECT_FALSE(m.root_.exists(paths::UpdateTimerDropInDir)) << gone;
  }
}

TEST_F(ServicesSetUp, RebootTimerFailureStopsTheTimerStep) {
  systemctl_.setBody("exit 3");
  // Calling the step directly keeps the other steps' calls out of the list. The first systemctl
  // call fails, and neither the drop-in nor the update timer is reached.
  auto st = ensureUpdateTimers(sys_, Timer);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "enable restart timer: exit status 3");
  EXPECT_EQ(newSystemctlCalls(), Calls{"enable --now korvel-vorn-reboot.timer"});
  EXPECT_FALSE(root_.exists(paths::UpdateTimerDropIn));
}

TEST_F(ServicesSetUp, OneFailingStepStillRunsTheOthers) {
  // This timer text has no Timer section, so the drop-in cannot be built while the other three
  // texts are good.
  auto st = run(ServiceTexts{"[Unit]\nDescription=x\n", Socket, Service, Chromium});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "embedded update timer is invalid");
  EXPECT_EQ(root_.read(paths::HelperUnit), InstalledHelperUnit);
  EXPECT_EQ(root_.read(paths::TerminalSocketUnit), Socket);
  EXPECT_EQ(root_.read(paths::ChromiumStartup), Chromium);
  EXPECT_FALSE(root_.exists(paths::UpdateTimerDropIn));
  // The reboot timer is still enabled, since that happens before the timer text is examined; the
  // update timer's reload, restart and enable are missing.
  EXPECT_EQ(newSystemctlCalls(),
            (Calls{"daemon-reload", "--no-block try-restart korvel-vorn-record@*.service",
                   "enable --now korvel-vorn-reboot.timer", "enable --now korvel-vorn-terminal.socket"}));

  // Two failures come back joined.
  std::filesystem::remove(root_.path(paths::TerminalSocketUnit));
  // A folder with something in it cannot be replaced by a file, which makes the terminal step fail
  // as well. The unit installed by the first run has to be removed before the folder can take its
  // place.
  std::filesystem::create_directories(root_.path(paths::TerminalSocketUnit) + "/x");
  st = run(ServiceTexts{"", Socket, Service, Chromium});
  ASSERT_FALSE(st);
  // The errors are joined by a newline in step order, timer first. Only the first line is pinned,
  // as the second depends on the file system's message.
  EXPECT_EQ(st.error().text().rfind("embedded update timer is invalid\n", 0), 0u) << st.error().text();
  EXPECT_EQ(root_.read(paths::ChromiumStartup), Chromium);
}

TEST_F(ServicesSetUp, BrowserStartUpOnlyWhereTheBrowserReadsIt) {
  std::filesystem::remove_all(root_.path(paths::ChromiumSettingsDir));
  // A machine without the browser's folder counts as success, and the folder is not created for
  // it.
  EXPECT_TRUE(ensureChromiumStartup(sys_, Chromium));
  EXPECT_FALSE(root_.exists(paths::ChromiumSettingsDir));
  std::filesystem::create_directories(root_.path(paths::ChromiumSettingsDir));
  EXPECT_TRUE(ensureChromiumStartup(sys_, Chromium));
  EXPECT_EQ(root_.read(paths::ChromiumStartup), Chromium);
}

// This step looks at two files, the helper's unit and the recorder's drop-in. A difference in
// either leads to one reload and one try-restart; with both current, systemctl is not called.
TEST_F(ServicesSetUp, RecordingCommandThatIsCurrentRunsNothing) {
  ASSERT_TRUE(ensureRecordingCommand(sys_));
  EXPECT_EQ(newSystemctlCalls(), (Calls{"daemon-reload", "--no-block try-restart korvel-vorn-record@*.service"}));
  ASSERT_TRUE(ensureRecordingCommand(sys_));
  EXPECT_TRUE(newSystemctlCalls().empty());
  // A changed helper unit alone is enough to reload.
  root_.write(paths::HelperUnit, "[Unit]\n");
  ASSERT_TRUE(ensureRecordingCommand(sys_));
  EXPECT_EQ(root_.read(paths::HelperUnit), InstalledHelperUnit);
  EXPECT_EQ(newSystemctlCalls(), (Calls{"daemon-reload", "--no-block try-restart korvel-vorn-record@*.service"}));
  // A failed reload is the result, and the restart is not tried.
  root_.write(paths::RecorderDropIn, "old");
  systemctl_.setBody("exit 1");
  EXPECT_FALSE(ensureRecordingCommand(sys_));
  EXPECT_EQ(newSystemctlCalls(), Calls{"daemon-reload"});
}

TEST_F(ServicesSetUp, ManagedFileWritesOnlyWhenDifferent) {
  const std::string path = root_.path("/etc/x.conf");
  std::filesystem::create_directories(root_.path("/etc"));
  ASSERT_TRUE(installManagedFile(path, "a\n"));
  const ino_t first = lstatOf("/etc/x.conf").st_ino;
  ASSERT_TRUE(installManagedFile(path, "a\n"));
  // Replacing the file through a temporary would have given it another inode, so the same number
  // means the second install wrote nothing.
  EXPECT_EQ(lstatOf("/etc/x.conf").st_ino, first);
  ASSERT_TRUE(installManagedFile(path, "a\nb\n"));  // a longer text is a difference too
  EXPECT_EQ(root_.read("/etc/x.conf"), "a\nb\n");
  // "a" is the beginning of the text on disk, so a comparison that stopped at the new text's
  // length would call them equal; the read below also shows that no old tail remains.
  ASSERT_TRUE(installManagedFile(path, "a"));
  EXPECT_EQ(root_.read("/etc/x.conf"), "a");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(installManagedFile(path, "c"));
  // The mode is set by the write and not carried over from the 0600 file it replaced.
  EXPECT_EQ(lstatOf("/etc/x.conf").st_mode & 07777, 0644u);

  // A folder in the file's place cannot be read: the error comes back, nothing is written.
  std::filesystem::create_directories(root_.path("/etc/d.conf/inner"));
  EXPECT_FALSE(installManagedFile(root_.path("/etc/d.conf"), "x"));
  EXPECT_TRUE(std::filesystem::is_directory(root_.path("/etc/d.conf/inner")));
  for (const auto& [name, content] : listing("/etc")) EXPECT_NE(name.rfind(".korvel-vorn-", 0), 0u) << name;
}

// The start-up request against whatever takes the helper's socket, each case on a machine
// of its own.
struct HelperSide {
  // These are references to the test's locals, and the callbacks below keep them or `this`, so the
  // HelperSide and those locals must outlive the listener.
  Machine& m;
  std::mutex& mu;
  std::string& received;
  // The real helper with these unit texts.
  testing::UnixListener::Serve serving(const ServiceTexts& texts) {
    // The callback shares ownership of the action table, which therefore lives on after this
    // function returns.
    auto actions = std::make_shared<Actions>();
    AddApplianceActions(*actions, m.sys_, texts);
    // The one socket is passed for both reading and writing, matching the installed unit, where
    // standard input and output are the socket.
    return [&sys = m.sys_, actions](int fd) { Serve(sys, fd, fd, *actions); };
  }
  // Keeps the request line and answers `line`.
  testing::UnixListener::Serve answering(std::string line) {
    return [this, line](int fd) {
      std::string request = testing::ReadLine(fd);
      {
        // The lock covers only the store. The test's final check reads `received` without it and
        // so has to come after the listener is stopped.
        std::lock_guard lock(mu);
        received = std::move(request);
      }
      (void)!::write(fd, line.data(), line.size());
    };
  }
};

TEST(ServicesClient, TheHelpersAnswerBecomesTheOutcome) {
  // The whole line is compared, so a changed key order, a filled-in field or an extra one fails
  // the test.
  const std::string setUpRequest = "{\"role\":\"\",\"volume\":\"\",\"code\":\"\",\"ensureUpdateTimers\":true}\n";
  // Helper and BrokenTimer both run the real helper and differ only in the timer text; the other
  // three never reach its actions.
  enum class Side { Helper, BrokenTimer, Canned, Silent, Nobody };
  struct Case {
    const char* name;
    Side side;
    std::string error;        // "" for success; a prefix for the dial error
    // nullopt leaves the calls unchecked, while an empty list demands that none were made.
    std::optional<Calls> calls;
    std::string request;      // the line a canned answer received
  };
  // In the failing-step case the client gets a general sentence, not the helper's own "embedded
  // update timer is invalid".
  const Case cases[] = {
      {"every step done", Side::Helper, "", FirstRun, ""},
      {"a step failed", Side::BrokenTimer, "Unable to enable one or more appliance services.", std::nullopt, ""},
      {"only the set-up request is sent", Side::Canned, "", Calls{}, setUpRequest},
      {"accepted, never answered", Side::Silent, "read answer: i/o timeout", Calls{}, ""},
      {"nothing listens", Side::Nobody, "dial unix ", Calls{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case starts with no recorded calls and no socket left by the case
    // before.
    Machine m;
    m.root_.write(paths::UpdateFeeds, "{}");
    m.root_.write(paths::UpdatePublicKey, "key");
    std::mutex mu;
    std::string received;
    HelperSide side{m, mu, received};
    ServicesClientLimits limits;
    // Declared after what its callbacks refer to, so it is destroyed first; it stays empty when
    // nobody is to listen.
    std::optional<testing::UnixListener> listener;
    const std::string path = m.root_.path(paths::StorageSocket);
    switch (c.side) {
      case Side::Helper: listener.emplace(path, side.serving(ServiceTexts{Timer, Socket, Service, Chromium})); break;
      case Side::BrokenTimer: listener.emplace(path, side.serving(ServiceTexts{"broken", Socket, Service, Chromium})); break;
      case Side::Canned:
        listener.emplace(path, side.answering("{\"message\":\"Appliance timers and terminal are enabled.\",\"ok\":true}\n"));
        break;
      case Side::Silent:
        // Reads until the client gives up and closes.
        listener.emplace(path, [](int fd) {
          char ch;
          while (::read(fd, &ch, 1) > 0) {
          }
        });
        // Shortens the wait for an answer, so the silent case ends after about 200 ms with a
        // timeout.
        limits.exchange = std::chrono::milliseconds(200);
        break;
      case Side::Nobody: break;
    }
    if (listener) ASSERT_TRUE(listener->ok());
    auto st = RequestApplianceServices(m.sys_, limits);
    if (listener) listener->stop();  // the helper's side is over before its traces are read
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      // Only the beginning is compared, because a dial error goes on with details that vary from
      // run to run.
      EXPECT_EQ(st.error().text().substr(0, c.error.size()), c.error) << st.error().text();
    }
    if (c.calls) EXPECT_EQ(m.newSystemctlCalls(), *c.calls);
    // Only the canned side stores a request, so the other cases expect an empty string here.
    EXPECT_EQ(received, c.request);
  }
}

}  // namespace
}  // namespace vorn::storageadmin
