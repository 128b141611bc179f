/*
 * Exercises the system status code at three levels: reading and parsing systemctl output, turning
 * storage, camera, service and update states into alert sentences, and the HTTP routes that serve
 * the results as JSON. The route tests start a StatusDashboard, which runs a real server over a
 * temporary folder, fake programs and a replaceable interface list. A test prepares those sources,
 * sends a request over loopback and compares the JSON, often as a whole string so that key order
 * counts too. Sources may change between two requests, and the later answer must show the new
 * content.
 */
#include "backend/system/system_status.hpp"
#include "backend/shell/router.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/server.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "recorder/live_directory.hpp"
#include "support/fake_lsblk.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using vorn::testing::FakeProgram;
using vorn::testing::TempRoot;
namespace paths = platform::paths;

// The full argument line of the single run that asks for all six units. Tests compare it with the
// recorded calls as a one-element list, so a second run, another unit order or an extra property
// would fail them.
constexpr const char* UnitArguments =
    "show --no-pager --property=Id,ActiveState,LoadState -- korvel-vorn.service greetd.service "
    "korvel-vorn-storage.socket NetworkManager.service avahi-daemon.service nftables.service";

// systemctl's answer for five of the six units (NetworkManager missing), with the firewall
// masked and a repeated key.
constexpr const char* FiveUnits =
    "Id=korvel-vorn.service\nActiveState=active\nLoadState=loaded\n\n"
    "Id=greetd.service\nActiveState=activating\nActiveState=failed\nLoadState=loaded\n\n"
    "Id=korvel-vorn-storage.socket\nActiveState=active\nLoadState=loaded\n\n"
    "Id=avahi-daemon.service\nActiveState=inactive\nLoadState=loaded\n\n"
    "Id=nftables.service\nActiveState=inactive\nLoadState=masked\n";

// All six units running.
constexpr const char* SixUnitsActive =
    "Id=korvel-vorn.service\nActiveState=active\nLoadState=loaded\n\n"
    "Id=greetd.service\nActiveState=active\nLoadState=loaded\n\n"
    "Id=korvel-vorn-storage.socket\nActiveState=active\nLoadState=loaded\n\n"
    "Id=NetworkManager.service\nActiveState=active\nLoadState=loaded\n\n"
    "Id=avahi-daemon.service\nActiveState=active\nLoadState=loaded\n\n"
    "Id=nftables.service\nActiveState=active\nLoadState=loaded\n";

// The systemctl script printing `output`, then running `rest`.
std::string systemctlBody(std::string_view output, std::string_view rest = "exit 0") {
  // The single quotes keep newlines literal and the %s format keeps percent signs and backslashes
  // as they are, so `output` reaches stdout byte for byte. It must not hold a single quote itself,
  // which would end the shell string. `rest` sets the exit status or keeps the script running
  // after the output is out.
  return "printf '%s' '" + std::string(output) + "'\n" + std::string(rest);
}

// Blank lines separate the blocks, and a block counts only when it ends up with both a unit name
// and a state. Within a block the last value of a repeated key wins, and a LoadState of masked or
// not-found replaces the ActiveState.
TEST(ServiceStates, ParseRules) {
  struct Case {
    const char* name;
    std::string output;
    ServiceStates want;
  };
  // In the canned text greetd has ActiveState=activating and then failed, so failed is kept, while
  // nftables is inactive but masked and comes out as masked. A line is split at its first equals
  // sign, so ActiveState=x=y gives the value x=y. Blocks that lack a name or a state vanish
  // without an error.
  const Case cases[] = {
      {"canned blocks", FiveUnits,
       {{"korvel-vorn.service", "active"},
        {"greetd.service", "failed"},
        {"korvel-vorn-storage.socket", "active"},
        {"avahi-daemon.service", "inactive"},
        {"nftables.service", "masked"}}},
      {"not-found wins over the active state", "Id=a.service\nLoadState=not-found\nActiveState=inactive", {{"a.service", "not-found"}}},
      {"later Id replaces the earlier", "Id=a.service\nId=b.service\nActiveState=active", {{"b.service", "active"}}},
      {"white space around and a value with =", "\n\n  Id=a.service\nActiveState=x=y\n\n\n", {{"a.service", "x=y"}}},
      {"no active state, no Id, no equals sign", "Id=a.service\n\nActiveState=active\n\nnonsense", {}},
      {"empty values are not recorded", "Id=\nActiveState=active\n\nId=b.service\nActiveState=", {}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseServiceStates(c.output), c.want) << c.name;
}

// The reader has no error result to check: it returns whatever could be parsed, and an empty map
// when there was nothing. Callers therefore tell a total failure from a partial one by the map's
// size.
TEST(ServiceStates, OneCommandKeepsWhatItPrintedOnFailureAndTimeOut) {
  TempRoot root;
  FakeProgram systemctl(root, paths::Systemctl, systemctlBody(FiveUnits));
  const auto sys = root.system();
  // Six units are asked for and five answered. The missing one is simply absent from the map here;
  // the services route is what later shows it as unknown.
  EXPECT_EQ(readServiceStates(sys, tasks::Context()).size(), 5u);
  EXPECT_EQ(systemctl.callLines(), std::vector<std::string>{UnitArguments});

  // A non-zero exit status alone must not discard the output that came before it.
  systemctl.setBody(systemctlBody(FiveUnits, "exit 3"));
  EXPECT_EQ(readServiceStates(sys, tasks::Context()).at("nftables.service"), "masked");

  // Prints two blocks, then hangs past the 3 s limit: the two are kept.
  systemctl.setBody(systemctlBody("Id=korvel-vorn.service\nActiveState=active\n\nId=greetd.service\nActiveState=failed\n\n",
                                  "exec sleep 30"));
  // The bound lies between the 3 s limit and the 30 s sleep: finishing under 25 s proves the sleep
  // was not waited out, yet leaves room for a slow machine. Because of exec the shell itself
  // becomes the sleep, so no child process stays behind holding the output pipe open.
  const auto started = std::chrono::steady_clock::now();
  const auto states = readServiceStates(sys, tasks::Context());
  EXPECT_EQ(states, (ServiceStates{{"korvel-vorn.service", "active"}, {"greetd.service", "failed"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);

  // A program that cannot be started gives an empty map as well, not an exception.
  std::filesystem::remove(systemctl.path());
  EXPECT_TRUE(readServiceStates(sys, tasks::Context()).empty());
}

// Leaving out `free` means the free space is unknown, which differs from 0: an unknown amount
// raises no reserve alert, while 0 does.
StorageRole role(std::string name, std::string status, std::optional<std::uint64_t> free = std::nullopt) {
  StorageRole r;
  r.Role = std::move(name);
  r.Status = std::move(status);
  r.Free = free;
  return r;
}

// Each case passes one role alone, so the sentence can only come from that role's status and free
// space.
TEST(HealthAlerts, StorageRolesInOrder) {
  struct Case {
    StorageRole role;
    std::string want;  // "" for none
  };
  // The reserve is 2 GiB, 2147483648 bytes, and the limit is inclusive: exactly that much free
  // alerts, one byte more does not. It applies to recordings only, so media mounted with 10 bytes
  // free stays silent. The low-space status works the other way round: it alerts for media, but
  // for recordings the free bytes decide, and 3 GiB free gives nothing.
  const Case cases[] = {
      {role("recordings", "full"), "Recording storage is full."},
      {role("media", "missing"), "Media storage is disconnected."},
      {role("recordings", "conflict"), "Recording storage has conflicting assignments."},
      {role("media", "read-only"), "Media storage is read-only."},
      {role("recordings", "unmounted"), "Recording storage is attached but unmounted."},
      {role("media", "low-space", 100), "Media storage is low on space."},
      {role("recordings", "low-space", 3ull << 30), ""},
      {role("recordings", "low-space", 2147483648ull), "Recording storage is at the 2 GiB recorder reserve."},
      {role("recordings", "mounted", 2147483649ull), ""},
      {role("recordings", "mounted", 0), "Recording storage is at the 2 GiB recorder reserve."},
      {role("recordings", "low-space"), ""},
      {role("media", "mounted", 10), ""},
      {role("recordings", "usage-unavailable"), ""},
      {role("media", "unassigned"), ""},
  };
  for (const auto& c : cases) {
    // No cameras and an unknown LAN address count keep the other alert sources out of the result.
    auto got = healthAlerts({c.role}, {}, std::nullopt);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.role.Role << " " << c.role.Status;
    } else {
      EXPECT_EQ(got, (std::vector<healthAlert>{{c.want, "storage"}})) << c.role.Role << " " << c.role.Status;
    }
  }
  // With two roles the alerts follow the order of the input. The address count of 2 adds no
  // network alert, so the size is exactly two.
  auto both = healthAlerts({role("recordings", "full"), role("media", "missing")}, {}, std::size_t(2));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].message, "Media storage is disconnected.");
}

// The last argument is the number of LAN addresses, and its absence means the check was not made.
// Only a known zero alerts.
TEST(HealthAlerts, NetworkAndCameras) {
  liveCamera blocked, offline, online;
  blocked.Name = "gate";
  blocked.StorageBlocked = true;  // and offline: only the storage sentence
  offline.Name = "yard";
  online.Name = "door";
  online.Online = true;
  // The network alert comes first, then the cameras in input order. The blocked camera is filed
  // under storage, because that is where the cause lies, and gets no second sentence for being
  // offline. The online camera adds nothing.
  EXPECT_EQ(healthAlerts({}, {blocked, offline, online}, std::size_t(0)),
            (std::vector<healthAlert>{{"No LAN address. Check the network connection.", "network"},
                                      {"Recording for gate is paused. Check recording storage.", "storage"},
                                      {"No current frame from yard.", "live"}}));
  EXPECT_TRUE(healthAlerts({}, {}, std::nullopt).empty());
  EXPECT_TRUE(healthAlerts({}, {}, std::size_t(1)).empty());
}

TEST(HealthAlerts, ServicesAndUpdates) {
  std::vector<healthAlert> alerts;
  // The input order differs on purpose from the expected one: alerts come out in the fixed order
  // of the known units. A unit that is still activating, one that is not in the table and one with
  // no entry at all (the storage socket here) raise no alert.
  appendServiceAlerts(alerts, {{"nftables.service", "masked"},
                               {"korvel-vorn.service", "failed"},
                               {"greetd.service", "inactive"},
                               {"avahi-daemon.service", "not-found"},
                               {"NetworkManager.service", "activating"},
                               {"other.service", "failed"}});
  // The state picks the wording: failed gives "failed", inactive "is stopped", not-found "is
  // unavailable" and masked "is disabled".
  EXPECT_EQ(alerts, (std::vector<healthAlert>{{"Appliance agent failed.", "health"},
                                              {"Kiosk session manager is stopped.", "health"},
                                              {"LAN discovery is unavailable.", "health"},
                                              {"Firewall service is disabled.", "health"}}));
  struct Case {
    std::optional<std::string> check, install;
    std::vector<std::string> want;
  };
  // Check and install results are judged separately, with the check's sentence first. The same
  // word can matter in one and not in the other: "rejected" alerts as an install result but not as
  // a check result, and "failed" the reverse. Both rollback results share one sentence.
  const Case cases[] = {
      {"failed", std::nullopt, {"The last software update check failed."}},
      {"verified", "rejected", {"Vorn rejected the last backend update."}},
      {std::nullopt, "rolled-back", {"Vorn restored the previous backend after the last update attempt."}},
      {std::nullopt, "interrupted-rollback", {"Vorn restored the previous backend after the last update attempt."}},
      {"failed", "recovery-failed",
       {"The last software update check failed.",
        "Backend update recovery failed. Open the maintenance console to review diagnostics."}},
      {"up-to-date", "installed", {}},
      {"rejected", "failed", {}},
  };
  for (const auto& c : cases) {
    // An empty optional stands for a status that was never recorded. Only the result word is
    // filled in, since that alone decides the sentence.
    std::optional<updates::UpdateStatus> check, install;
    if (c.check) check = updates::UpdateStatus{*c.check, {}, {}};
    if (c.install) install = updates::UpdateStatus{*c.install, {}, {}};
    std::vector<healthAlert> got;
    appendUpdateAlerts(got, check, install);
    std::vector<std::string> messages;
    for (const auto& a : got) {
      messages.push_back(a.message);
      EXPECT_EQ(a.section, "settings");
    }
    EXPECT_EQ(messages, c.want);
  }
}

// The dashboard in either mode on a loopback port, rooted in a temporary folder.
struct StatusDashboard {
  // The members below are built from this folder, so it has to be declared first; it is also
  // destroyed last.
  TempRoot root;
  platform::System sys = root.system();
  // Starts with five of six units answered, so a test that needs a complete answer must set
  // another body first.
  FakeProgram systemctl{root, paths::Systemctl, systemctlBody(FiveUnits)};
  vorn::testing::FakeLsblk lsblk{root, false};
  std::string state = root.dir().string() + "/state";
  std::unique_ptr<http::Server> server;
  // Scheme, host and port without a closing slash, so the paths given to get() start with one.
  std::string base;

  // The kernel's interface list as the dashboard sees it: one LAN address unless a test says.
  std::shared_ptr<Result<std::vector<ip::NetInterface>>> interfaces =
      std::make_shared<Result<std::vector<ip::NetInterface>>>(std::vector<ip::NetInterface>{
          {"lo", true, true, std::vector<std::string>{"127.0.0.1/8"}},
          {"eth0", true, false, std::vector<std::string>{"192.168.1.20/24"}}});

  explicit StatusDashboard(bool preview) {
    std::filesystem::create_directories(state);
    // The run directory exists from the start, because a missing one is a case of its own that a
    // test creates by removing it.
    std::filesystem::create_directories(root.path(paths::RunDir));
    DashboardOptions o;
    o.sys = &sys;
    // The lambda shares ownership of the list and copies it at each call. A test can thus assign
    // to *interfaces after the server has started and see the change in the next answer.
    o.netInterfaces = [list = interfaces] { return *list; };
    o.stateDirectory = state;
    o.runtimeDirectory = "/tmp/elsewhere";
    server = std::make_unique<http::Server>(
        HandlerWithPairing(std::make_shared<vorn::testing::MemoryFiles>(), preview, nullptr, o));
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. The
    // address that listen returns carries the real port.
    auto addr = server->listen("127.0.0.1:0");
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(addr) << addr.error().text();
    base = "http://" + (addr ? *addr : std::string());
  }
  // The handler holds a pointer to `sys`, so the server has to stop before the members are
  // destroyed.
  ~StatusDashboard() { server->shutdown(); }

  // A failed request is reported here and then gives an empty response, so the caller's own checks
  // fail instead of reading a missing value.
  http::ClientResponse get(const std::string& path) const {
    http::ClientRequest req;
    req.url = base + path;
    http::ClientOptions options;
    options.timeout = 30s;
    auto a = http::Client(options).send(tasks::Context(), req);
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : http::ClientResponse{};
  }
  // Checks the content type and the no-store header on error answers too, so every route read
  // through here is held to both. A body that does not parse becomes a null value, which then
  // fails the caller's comparison.
  json::Value json(const std::string& path, int status = 200) const {
    auto a = get(path);
    EXPECT_EQ(a.status, status) << path << ": " << a.body;
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
    auto v = json::ParseFirst(a.body);
    return v ? *v : json::Value();
  }
};

TEST(ServicesRoute, StatesInTableOrderUnknownWhenMissingAnd503WhenNone) {
  StatusDashboard d(false);
  // Network manager keeps its place in the list although systemctl left it out: the table sets the
  // order and the gaps become unknown.
  EXPECT_EQ(d.json("/api/health/services").dump(),
            R"({"preview":false,"services":[{"label":"Appliance agent","state":"active"},)"
            R"({"label":"Kiosk session manager","state":"failed"},{"label":"Storage administration","state":"active"},)"
            R"({"label":"Network manager","state":"unknown"},{"label":"LAN discovery","state":"inactive"},)"
            R"({"label":"Firewall service","state":"masked"}]})");
  // The message goes to stderr, so stdout holds no state at all. That, not the exit status, leads
  // to the 503: the reader test above shows that states printed before a failing exit are kept.
  d.systemctl.setBody("echo 'Failed to connect to bus' >&2; exit 1");
  EXPECT_EQ(d.json("/api/health/services", 503).dump(), R"({"error":"Service status unavailable."})");
}

TEST(ServicesRoute, PreviewRunsNothing) {
  StatusDashboard d(true);
  auto v = d.json("/api/health/services");
  EXPECT_EQ(v["preview"], true);
  // A fatal check, so the loop below cannot pass by running over an empty or short list.
  ASSERT_EQ(v["services"].size(), 6u);
  for (const auto& s : v["services"])
    EXPECT_EQ(s["state"], s["label"] == "LAN discovery" ? "failed" : "active") << s.dump();
  EXPECT_TRUE(d.systemctl.calls().empty());
}

TEST(UpdateStatusRoute, FilesInstallStateAndSchedule) {
  StatusDashboard d(false);
  // "$*" joins the arguments into one string, and the script picks its answer by the unit name in
  // it. Any other call would print nothing.
  d.systemctl.setBody(
      "case \"$*\" in *update.service*) echo activating;; *update.timer*) echo 'Mon 2026-12-28 03:00:00 UTC';; esac");
  // Nothing there: only the always-present keys, and no systemctl.
  EXPECT_EQ(d.json("/api/updates/status").dump(), R"({"preview":false,"rebootPending":false,"rebootTime":"00:00"})");
  // The value true does not ask for the schedule; schedule=1 further down does. The script above
  // would have answered, so both the missing keys and the empty call list show that systemctl was
  // not run.
  EXPECT_EQ(d.json("/api/updates/status?schedule=true").dump(), R"({"preview":false,"rebootPending":false,"rebootTime":"00:00"})");
  EXPECT_TRUE(d.systemctl.calls().empty());

  // The spaces and the newline around the version are there to be trimmed.
  d.root.write(paths::OsVersionFile, "  Vorn OS 3.2\n");
  d.root.write(paths::UpdateCheckStatus, R"({"result":"up-to-date","at":"2026-12-27T08:00:00Z"})");
  // An install result of "pending" is not reported: the expected keys below contain no "install".
  d.root.write(paths::UpdateInstallStatus, R"({"result":"pending","at":"2026-12-27T08:00:00Z"})");
  d.root.write(paths::BootIdFile, "boot-1\n");
  // The restart counts as pending because this boot id equals the running one, boot-1, so the
  // machine has not restarted since the install. The file's own pending flag is false and does not
  // change that.
  d.root.write(paths::InstallStateFile,
               R"({"sequence":14,"pending":false,"bootId":"boot-1","installedAt":"2026-12-27T07:00:00Z"})");
  d.root.write(paths::RebootPolicyFile, R"({"time":"03:30"})");
  auto v = d.json("/api/updates/status?schedule=1");
  // Collects the keys in the order they are sent, so a moved key fails just as a missing one does.
  // restartAt is checked only for being there.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"preview", "check", "osVersion", "backendRelease", "rebootPending",
                                            "rebootTime", "restartAt", "checkState", "nextCheck"}));
  EXPECT_EQ(v["check"].dump(), R"({"result":"up-to-date","at":"2026-12-27T08:00:00Z"})");
  EXPECT_EQ(v["osVersion"], "Vorn OS 3.2");
  EXPECT_EQ(v["backendRelease"], 14);
  EXPECT_EQ(v["rebootPending"], true);
  EXPECT_EQ(v["rebootTime"], "03:30");
  EXPECT_EQ(v["checkState"], "activating");
  EXPECT_EQ(v["nextCheck"], "Mon 2026-12-28 03:00:00 UTC");
  // The list has just these two runs, the service's state before the timer's next run, so the
  // earlier requests added none.
  EXPECT_EQ(d.systemctl.callLines(),
            (std::vector<std::string>{"show --property=ActiveState --value korvel-vorn-update.service",
                                      "show --property=NextElapseUSecRealtime --value korvel-vorn-update.timer"}));

  // Another boot: no pending restart; an unreadable policy leaves the time empty; a failing
  // systemctl leaves the schedule out.
  d.root.write(paths::BootIdFile, "boot-2\n");
  // Hour 25 is out of range. A bad policy gives an empty time, while a missing file gave the
  // default 00:00 at the top of this test.
  d.root.write(paths::RebootPolicyFile, R"({"time":"25:00"})");
  d.systemctl.setBody("exit 1");
  v = d.json("/api/updates/status?schedule=1");
  EXPECT_EQ(v["rebootPending"], false);
  EXPECT_EQ(v["rebootTime"], "");
  EXPECT_FALSE(v.contains("restartAt"));
  EXPECT_FALSE(v.contains("checkState"));
  EXPECT_FALSE(v.contains("nextCheck"));
}

TEST(UpdateStatusRoute, PreviewSample) {
  // Even with schedule=1 the preview answer carries no checkState or nextCheck, and no program
  // runs.
  StatusDashboard d(true);
  EXPECT_EQ(d.json("/api/updates/status?schedule=1").dump(),
            R"({"preview":true,"check":{"result":"verified","at":"2026-01-01T09:00:00Z","releases":[{"component":"backend",)"
            R"("channel":"stable","sequence":12,"size":20971520,"source":"cached"}]},"install":{"result":"installed",)"
            R"("at":"2026-01-01T10:00:00Z"},"osVersion":"Preview","backendRelease":11,"rebootPending":true,"rebootTime":"00:00"})");
  EXPECT_TRUE(d.systemctl.calls().empty());
}

// Joins section and message into one string per alert, so a single comparison covers the texts,
// their sections and their order.
std::vector<std::string> messages(const json::Value& snapshot) {
  std::vector<std::string> out;
  for (const auto& a : snapshot["alerts"]) out.push_back(a["section"].get<std::string>() + ": " + a["message"].get<std::string>());
  return out;
}

TEST(AlertsRoute, EverySourceInOrder) {
  StatusDashboard d(false);
  // Recording storage on a disk that is not attached; the media role unassigned.
  d.root.write(paths::Fstab, "UUID=1234-abcd /srv/korvel-vorn/recordings ext4 defaults 0 0\n");
  // Two cameras: one storage-blocked (and offline), one offline.
  const auto now = std::filesystem::file_time_type::clock::now();
  // A directory under the camera prefix is enough for a camera to be listed. With nothing inside
  // it, yard counts as offline.
  for (std::string name : {"gate", "yard"}) std::filesystem::create_directories(d.root.path(std::string(paths::CameraRuntimePrefix) + name));
  d.root.write(std::string(paths::CameraRuntimePrefix) + "gate/" + std::string(recorder::StorageBlockedMarker), "");
  // last_write_time takes time points of the file clock, so `now` is read from that clock and not
  // from system_clock.
  std::filesystem::last_write_time(d.root.path(std::string(paths::CameraRuntimePrefix) + "gate/" + std::string(recorder::StorageBlockedMarker)), now);
  // The marker is empty: its presence alone raises the alert about the unexpected shutdown.
  d.root.write(paths::UncleanShutdownMarker, "");
  d.root.write(paths::UpdateCheckStatus, R"({"result":"failed","at":"2026-12-27T08:00:00Z"})");
  d.root.write(paths::UpdateInstallStatus, R"({"result":"recovery-failed","at":"2026-12-27T08:00:00Z"})");

  auto v = d.json("/api/health/alerts");
  EXPECT_EQ(v["preview"], false);
  EXPECT_EQ(v["partial"], true);  // NetworkManager missing from systemctl
  // The order is storage roles, cameras, services, unclean shutdown, updates. No network alert
  // appears because eth0 has an address, and the unit systemctl left out shows only in the partial
  // flag.
  EXPECT_EQ(messages(v), (std::vector<std::string>{
                             "storage: Recording storage is disconnected.",
                             "storage: Recording for gate is paused. Check recording storage.",
                             "live: No current frame from yard.",
                             "health: Kiosk session manager failed.",
                             "health: LAN discovery is stopped.",
                             "health: Firewall service is disabled.",
                             "health: Vorn restarted after an unexpected shutdown.",
                             "settings: The last software update check failed.",
                             "settings: Backend update recovery failed. Open the maintenance console to review diagnostics.",
                         }));
  EXPECT_EQ(d.systemctl.callLines(), std::vector<std::string>{UnitArguments});
  EXPECT_EQ(v.begin().key(), "preview");
  EXPECT_EQ(v["alerts"][0].begin().key(), "message");
}

TEST(AlertsRoute, TheLanCheckAlertsOnlyWhenTheListWasRead) {
  StatusDashboard d(false);
  // With all six units answered the baseline is complete, so any later change of the partial flag
  // comes from the interface list alone.
  d.systemctl.setBody(systemctlBody(SixUnitsActive));
  auto v = d.json("/api/health/alerts");
  EXPECT_EQ(v.dump(), R"({"preview":false,"partial":false,"alerts":[]})");

  // Read, and no LAN address: only loopback is up.
  *d.interfaces = std::vector<ip::NetInterface>{{"lo", true, true, std::vector<std::string>{"127.0.0.1/8"}},
                                                {"eth0", false, false, std::vector<std::string>{"192.168.1.20/24"}}};
  // eth0 still has its address but is down, so it does not count. Zero addresses is a finding, not
  // a failed check, and so partial stays false.
  v = d.json("/api/health/alerts");
  EXPECT_EQ(v["partial"], false);
  EXPECT_EQ(messages(v), std::vector<std::string>{"network: No LAN address. Check the network connection."});

  // An unreadable list is a check not made: no alert, but partial.
  *d.interfaces = Error("netlink refused");
  v = d.json("/api/health/alerts");
  EXPECT_EQ(v.dump(), R"({"preview":false,"partial":true,"alerts":[]})");
}

TEST(AlertsRoute, UnreadableSourcesLeaveTheirAlertsOut) {
  StatusDashboard d(false);
  // Four sources fail at once: systemctl, lsblk, the interface list and the run directory. None
  // may turn into a false alarm such as a missing LAN address, and the answer keeps status 200
  // with partial set.
  d.systemctl.setBody("exit 1");
  d.lsblk.setBody("exit 1");
  *d.interfaces = Error("netlink refused");
  std::filesystem::remove_all(d.root.path(paths::RunDir));
  auto v = d.json("/api/health/alerts");
  EXPECT_EQ(v.dump(), R"({"preview":false,"partial":true,"alerts":[]})");
}

TEST(AlertsRoute, PreviewSample) {
  StatusDashboard d(true);
  // The sample is fixed, and its failed LAN discovery matches the one in the preview of the
  // services route.
  EXPECT_EQ(d.json("/api/health/alerts").dump(),
            R"({"preview":true,"partial":false,"alerts":[{"message":"No current frame from driveway.","section":"live"},)"
            R"({"message":"LAN discovery failed.","section":"health"},)"
            R"({"message":"Vorn restored the previous backend after the last update attempt.","section":"settings"}]})");
  EXPECT_TRUE(d.systemctl.calls().empty());
}

}  // namespace
}  // namespace vorn::backend
