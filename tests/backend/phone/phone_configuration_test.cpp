/*
 * Sends backups and restores through the paired LAN API, with a fake helper answering on the
 * storage socket. A backup joins the helper's configuration, the Guard rules and those bound
 * devices that belong to a configured camera. A restore checks the whole body, asks the helper,
 * installs the rules and then writes the devices file, and a failure at one step keeps the later
 * ones from running. The tests therefore look beyond the HTTP answer at what was left behind: the
 * requests the helper received, the rules in Guard's state under its mutex, and the file on disk.
 */
#include "backend/phone/phone_configuration.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/guard/guard_store.hpp"
#include "backend/phone/phone_routes.hpp"
#include "json/read.hpp"
#include "pairing/lan_fixture.hpp"
#include "platform/paths.hpp"
#include "support/fake_helper.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using pairing::testing::LanFixture;

const std::string HardwareID(64, 'c');
// Constants in one source file are initialised from top to bottom, so HardwareID has to stand
// above this. The text is compared byte for byte after passing through the routes, so key order
// and the lack of spaces matter.
const std::string Configuration =
    R"({"schema":1,"hardwareId":")" + HardwareID +
    R"(","cameras":[{"name":"yard","rtsp":"rtsp://admin:pw@192.168.1.20:554/live","retentionDays":0},)"
    R"({"name":"gate","rtsp":"rtsp://10.0.0.7/s","retentionDays":3}],"storage":[],"clipMinutes":10,"rebootTime":"00:00"})";
const std::string Device20 = R"({"name":"Yard","address":"192.168.1.20","service":"http://192.168.1.20/onvif/device_service","id":")" +
                             std::string(64, 'a') + R"("})";
const std::string Device9 = R"({"name":"Old","address":"10.0.0.9","service":"","id":")" + std::string(64, 'b') + R"("})";

// The phone's routes on the paired LAN API, and a helper that answers a backup with
// Configuration and a restore with `restoreAnswer`.
struct ConfigurationFixture {
  // Guards restoreAnswer, which the helper callback reads while a test may replace it. The order
  // of members matters: lan's setup lambda writes state, the helper takes its socket path from
  // lan, and phone is paired through lan.
  std::mutex mu;
  std::string restoreAnswer = R"({"message":"Restored 2 camera(s), recording preferences and storage assignments.","ok":true})";
  std::string state;
  LanFixture lan{[this](LanFixture& f) {
    PhoneRouteSettings s;
    s.sys = &f.sys;
    s.stateDirectory = state = (f.root.dir() / "state").string();
    s.helper.exchangeTimeout = 5s;
    s.helper.restoreTimeout = 5s;
    s.services = f.services;
    // The settings are captured by value because s is a local of the setup lambda, while this
    // function is stored for later use.
    f.phoneOnly = [s](http::Router& r) { PhoneRoutes(r, s); };
  }};
  vorn::testing::FakeHelper helper{lan.root.path(platform::paths::StorageSocket), [this](int fd, const std::string& request) {
                                     std::string line;
                                     // Requests are told apart by text alone: whatever does not
                                     // mention backupConfiguration gets the restore answer.
                                     if (request.find("backupConfiguration") != std::string::npos) {
                                       line = R"({"configuration":)" + Configuration +
                                              R"(,"message":"Camera and recording settings ready for encrypted phone backup.","ok":true})";
                                     } else {
                                       std::lock_guard lock(mu);
                                       line = restoreAnswer;
                                     }
                                     line += "\n";
                                     (void)!::write(fd, line.data(), line.size());
                                   }};
  std::string phone = lan.pair("phone", "Pixel").credential;

  std::string boundFile() const { return state + "/bound-video-devices.json"; }
  http::ClientResponse restore(const std::string& body) { return lan.call("POST", "/v1/manage/configuration/restore", phone, body); }
};

// Rules and devices are passed as comma-joined objects without brackets, so an empty string gives
// an empty array.
std::string restoreBody(const std::string& configuration, const std::string& rules, const std::string& devices) {
  return R"({"configuration":)" + configuration + R"(,"guardRules":[)" + rules + R"(],"devices":[)" + devices + "]}";
}

// A rule that passes every check, with id `id`.
guardRule savedRule(std::string id, std::string camera = "yard") {
  guardRule r;
  r.id = std::move(id);
  r.camera = std::move(camera);
  r.name = "Night yard";
  r.enabled = true;
  r.mode = "motion";
  r.zone = {0.1, 0.1, 0.8, 0.8, {}};
  // The window runs past midnight, with a start later than its end, and still counts as valid.
  r.start = "23:00";
  r.end = "07:00";
  r.days = {0, 1, 2, 3, 4, 5, 6};
  r.threshold = 20;
  r.confirmSeconds = 5;
  r.cooldownSeconds = 60;
  return r;
}
// Rule ids here have 26 characters, upper-case letters and digits. An id of the same length in
// lower case is refused below.
const std::string RuleA = std::string(25, 'A') + "2";
const std::string RuleB = std::string(25, 'B') + "7";

std::string rulesText(const std::vector<guardRule>& rules) {
  std::string out;
  // The separator goes in front of each rule except the first: two rules give {..},{..} and none
  // give an empty string.
  for (const auto& r : rules) (out += out.empty() ? "" : ",") += r.toJson().text();
  return out;
}

// A body that does not parse, or an object without a message, gives an empty string, so the
// comparison in the test fails with a readable difference.
std::string messageOf(const http::ClientResponse& r) {
  auto v = json::Parse(r.body);
  return v.ok() ? v->value("message", std::string()) : std::string();
}

TEST(PhoneConfiguration, BackupCarriesTheDevicesBehindTheCameras) {
  ConfigurationFixture f;
  std::filesystem::create_directories(f.state);
  // Device9 comes first in the file, so the result shows selection by camera address and not by
  // position. The temporary stream closes with the statement, before the request reads the file.
  std::ofstream(f.boundFile()) << "[" << Device9 << "," << Device20 << "]";
  auto r = f.lan.call("GET", "/v1/manage/configuration/backup", f.phone);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"configuration":)" + Configuration + R"(,"guardRules":[],"devices":[)" + Device20 + "]}\n");
  // The whole request is fixed, including phoneApproved and the closing newline, and exactly one
  // is sent per backup.
  EXPECT_EQ(f.helper.requests(), std::vector<std::string>{R"({"backupConfiguration":true,"role":"","volume":"","code":"","phoneApproved":true})" "\n"});

  // Without a bound-devices file the list is empty; a desktop may not ask at all.
  std::filesystem::remove(f.boundFile());
  r = f.lan.call("GET", "/v1/manage/configuration/backup", f.phone);
  EXPECT_EQ(r.body, R"({"configuration":)" + Configuration + R"(,"guardRules":[],"devices":[]})" "\n");
  const std::string desktop = f.lan.pair("desktop", "Laptop").credential;
  EXPECT_EQ(f.lan.call("GET", "/v1/manage/configuration/backup", desktop).status, 403);
}

TEST(PhoneConfiguration, RestoreChecksEverythingBeforeTheHelperIsAsked) {
  ConfigurationFixture f;
  std::string many;
  // Joins 65 copies, with no comma before the first. The expected message is the one for the
  // backup as a whole, so the count is refused and not a single device.
  for (int i = 0; i < 65; ++i) (many += i ? "," : "") += Device20;
  // The extra text is spliced in after the service value, so it has to begin with its own comma.
  // Service is always empty here, which is why the port case below spells out its device in full.
  auto device = [](std::string address, std::string extra = "") {
    return R"({"name":"D","address":")" + address + R"(","service":"")" + extra + R"(,"id":")" + std::string(64, 'a') + R"("})";
  };
  struct Case {
    const char* label;
    std::string body;
    std::string message;
  };
  const std::string clip15 = R"({"schema":1,"hardwareId":")" + HardwareID + R"(","cameras":[],"storage":[],"clipMinutes":15,"rebootTime":""})";
  // Puts clipMinutes back to 10, the value Configuration uses, and adds a time zone that climbs
  // out of its directory as a relative path.
  const std::string badZone = R"({"schema":1,"hardwareId":")" + HardwareID +
                              R"(","cameras":[],"storage":[],"clipMinutes":10,"rebootTime":"","timezone":"../../../../etc/passwd"})";
  // The messages differ by the check that refuses: the request's keys, the backup as a whole, a
  // rule, a device, a service address or its port. Comparing them shows that a case fails for its
  // intended reason and not at some other check.
  const std::vector<Case> cases = {
      {"65 devices", restoreBody(Configuration, "", many), "Invalid recovery backup."},
      {"clip 15", restoreBody(clip15, "", ""), "Invalid recovery backup."},
      {"zone as a path", restoreBody(badZone, "", ""), "Invalid recovery backup."},
      {"no configuration", R"({"guardRules":[],"devices":[]})", "Invalid recovery backup."},
      {"unknown key", R"({"configuration":)" + Configuration + R"(,"extra":1})", "Invalid camera approval request."},
      {"lower-case rule id", restoreBody(Configuration, R"({"id":"abcdefghijklmnopqrstuvwxyz"})", ""), "Invalid saved Guard rule."},
      {"65 rules", restoreBody(Configuration, rulesText(std::vector<guardRule>(65, savedRule(RuleA))), ""),
       "Invalid recovery backup."},
      {"lower-case id of a whole rule", restoreBody(Configuration, rulesText({savedRule("abcdefghijklmnopqrstuvwxyz")}), ""),
       "Invalid saved Guard rule."},
      {"rule failing its check", restoreBody(Configuration, rulesText({savedRule(RuleA, "Yard Camera")}), ""),
       "Invalid saved Guard rule."},
      {"loopback device", restoreBody(Configuration, "", device("127.0.0.1")), "Invalid saved video device."},
      {"link-local device", restoreBody(Configuration, "", device("169.254.1.5")), "Invalid saved video device."},
      {"public device", restoreBody(Configuration, "", device("8.8.4.4")), "Invalid saved video device."},
      {"short id", restoreBody(Configuration, "", R"({"address":"10.0.0.9","id":")" + std::string(63, 'a') + R"("})"),
       "Invalid saved video device."},
      {"other host", restoreBody(Configuration, "", device("192.168.1.20", R"(,"webUrl":"http://192.168.1.21/")")),
       "Invalid saved camera service address."},
      {"user information", restoreBody(Configuration, "", device("192.168.1.20", R"(,"webUrl":"http://u:p@192.168.1.20/")")),
       "Invalid saved camera service address."},
      {"port 0", R"({"configuration":)" + Configuration + R"(,"guardRules":[],"devices":[{"address":"192.168.1.20","service":"http://192.168.1.20:0/onvif","id":")" +
                     std::string(64, 'a') + R"("}]})",
       "Invalid saved camera service port."},
  };
  for (const auto& c : cases) {
    auto r = f.restore(c.body);
    EXPECT_EQ(r.status, 400) << c.label << ": " << r.body;
    EXPECT_EQ(messageOf(r), c.message) << c.label;
  }
  // Counted once after the loop, so it covers all the cases together: no refused body got as far
  // as the helper.
  EXPECT_EQ(f.helper.requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(f.boundFile()));
}

TEST(PhoneConfiguration, RestoreKeepsTheDevicesOnlyWhenTheAppliancesHasNone) {
  ConfigurationFixture f;
  {
    std::lock_guard lock(f.mu);
    // The denied flag is what turns the helper's refusal into a 403, and its message reaches the
    // phone unchanged.
    f.restoreAnswer = R"({"message":"This backup belongs to a different server.","ok":false,"denied":true})";
  }
  auto r = f.restore(restoreBody(Configuration, rulesText({savedRule(RuleA)}), Device20));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(messageOf(r), "This backup belongs to a different server.");
  EXPECT_FALSE(std::filesystem::exists(f.boundFile()));
  {
    std::lock_guard lock(f.lan.services->guard->mu);
    EXPECT_TRUE(f.lan.services->guard->state.rules.empty()) << "a refused restore installs no rules";
  }
  // Decodes the raw line the helper received. Turning the configuration back into text must give
  // the original bytes, so nothing was dropped or reordered on the way.
  auto sent = storageadmin::decodeRequest(f.helper.requests().at(0));
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(sent->restoreConfiguration);
  EXPECT_EQ(sent->restoreConfiguration->toJson().text(), Configuration);
  EXPECT_TRUE(sent->phoneApproved);

  {
    std::lock_guard lock(f.mu);
    f.restoreAnswer = R"({"message":"Restored 2 camera(s), recording preferences and storage assignments.","ok":true})";
  }
  // The directory has to exist before the bound-devices file can be placed in it. The call does
  // nothing if it is already there.
  std::filesystem::create_directories(f.state);
  r = f.restore(restoreBody(Configuration, "", Device20));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"Restored 2 camera(s), recording preferences and storage assignments.","ok":true})" "\n");
  std::ifstream in(f.boundFile());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[" + Device20 + "]");
  struct stat st {};
  ASSERT_EQ(::stat(f.boundFile().c_str(), &st), 0);
  // The mask removes the file type bits and keeps the permission bits, which must allow reading
  // and writing by the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A file that exists stays as it is.
  r = f.restore(restoreBody(Configuration, "", Device9));
  // The restore still succeeds although its device list is ignored, so a phone cannot tell from
  // the status that the existing file was kept.
  EXPECT_EQ(r.status, 200);
  std::ifstream again(f.boundFile());
  std::stringstream kept;
  kept << again.rdbuf();
  EXPECT_EQ(kept.str(), "[" + Device20 + "]");
}

}  // namespace
}  // namespace vorn::backend

namespace vorn::backend {
namespace {

// Keeps the order of the rules, so the comparisons below also catch rules that come back
// rearranged.
std::vector<std::string> idsOf(const std::vector<guardRule>& rules) {
  std::vector<std::string> ids;
  for (const auto& r : rules) ids.push_back(r.id);
  return ids;
}

// A backup from one appliance restored onto a fresh one brings its Guard rules back, saved
// in the fresh appliance's Guard state; an appliance that has rules keeps its own.
TEST(PhoneConfiguration, GuardRulesTravelWithTheBackup) {
  const std::vector<guardRule> rules = {savedRule(RuleA), savedRule(RuleB, "gate")};
  std::string backup;
  {
    // The old appliance lives only in this block. The backup string alone outlives it, so rules on
    // the fresh one can have come from nowhere else.
    ConfigurationFixture old;
    auto& guard = *old.lan.services->guard;
    {
      // The rules are placed straight into the state and saved under the lock, which is released
      // before the backup request is made.
      std::lock_guard lock(guard.mu);
      guard.state.rules = rules;
      ASSERT_TRUE(guard.persist().ok());
    }
    auto r = old.lan.call("GET", "/v1/manage/configuration/backup", old.phone);
    ASSERT_EQ(r.status, 200) << r.body;
    backup = r.body;
    EXPECT_NE(backup.find(R"("guardRules":[)" + rulesText(rules) + "]"), std::string::npos) << backup;
  }

  ConfigurationFixture fresh;
  // The body is posted exactly as the backup returned it, trailing newline included, so restore
  // has to accept what backup writes.
  auto r = fresh.restore(backup);
  EXPECT_EQ(r.status, 200) << r.body;
  auto& guard = *fresh.lan.services->guard;
  {
    std::lock_guard lock(guard.mu);
    EXPECT_EQ(idsOf(guard.state.rules), (std::vector<std::string>{RuleA, RuleB}));
  }
  // Saved: the Guard state read back from its file holds them.
  auto reopened = guardMonitor::open(fresh.lan.sys, fresh.state);
  ASSERT_TRUE(reopened);
  // This monitor was built from the directory on disk, so it cannot be showing the rules held in
  // memory by the running one.
  EXPECT_EQ(idsOf(reopened->state.rules), (std::vector<std::string>{RuleA, RuleB}));

  // Restoring again with other rules changes the cameras but not the rules now there.
  r = fresh.restore(restoreBody(Configuration, rulesText({savedRule(std::string(26, 'C'))}), ""));
  EXPECT_EQ(r.status, 200) << r.body;
  // Both restores reached the helper: having rules already skips only the rules step, not the
  // camera step.
  EXPECT_EQ(fresh.helper.requests().size(), 2u);
  std::lock_guard lock(guard.mu);
  EXPECT_EQ(idsOf(guard.state.rules), (std::vector<std::string>{RuleA, RuleB}));
}

TEST(PhoneConfiguration, RulesThatCannotBeSavedAreTakenBackAndSaidSo) {
  ConfigurationFixture f;
  // A non-empty directory where the Guard state file goes: the rename over it fails.
  const auto stateFile = std::filesystem::path(f.lan.services->guard->directory) / "state.json";
  // The regular file must go first, because a directory cannot be created beneath a path that is a
  // file. Removing a missing file is no error.
  std::filesystem::remove(stateFile);
  std::filesystem::create_directories(stateFile / "in-the-way");
  auto r = f.restore(restoreBody(Configuration, rulesText({savedRule(RuleA)}), Device20));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(messageOf(r), "Cameras restored. Guard schedules could not be saved; retry recovery.");
  // The helper had already restored the cameras when saving failed, which is why the message
  // reports a partial result and not a plain refusal.
  EXPECT_EQ(f.helper.requests().size(), 1u);
  {
    std::lock_guard lock(f.lan.services->guard->mu);
    // The rules are also gone from memory. Since an appliance that has rules keeps its own,
    // leaving them here would make the advised retry pass over the rules in the backup.
    EXPECT_TRUE(f.lan.services->guard->state.rules.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(f.boundFile())) << "the later step does not run";
}

}  // namespace
}  // namespace vorn::backend
