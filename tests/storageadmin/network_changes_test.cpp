/*
 * Checks Wi-Fi joins and IPv4 changes from request validation to the recovery after a failure.
 * Scripted nmcli and busctl programs answer by their argument lists, and the tests compare the
 * result message, the files left behind and the recorded calls. A join writes a profile, loads it,
 * brings it up and then turns on autoconnect; a failure after loading removes the profile and
 * tries the previous connection again. An IPv4 change runs inside a NetworkManager checkpoint,
 * which is destroyed on success and rolled back on failure. Both kinds of change take the same
 * lock, so one excludes the other.
 */
#include "storageadmin/network_changes.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "files/file_lock.hpp"
#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::storageadmin {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using namespace std::chrono_literals;
using vorn::testing::FakeProgram;
using vorn::testing::TempRoot;

// Its 21 characters lie within the accepted 8 to 63. The join test searches for this exact text in
// command lines and in the saved profile.
const std::string Passphrase = "correct horse battery";

TEST(WiFiRequest, ValidityTable) {
  struct Case {
    const char* what;
    // The SSID limit counts bytes, 1 to 32, and line feed, carriage return and NUL are refused. A
    // passphrase is 8 to 63 printable ASCII characters, and an interface name has at most 15. The
    // NUL row passes an explicit length of 3, because a plain literal would be cut to "a", a valid
    // SSID.
    std::string interface, ssid, password;
    bool valid;
  } cases[] = {
      {"plain", "wlan0", "Home", "12345678", true},
      {"ssid of 32 bytes", "wlan0", std::string(32, 'x'), "12345678", true},
      {"ssid of 33 bytes", "wlan0", std::string(33, 'x'), "12345678", false},
      {"empty ssid", "wlan0", "", "12345678", false},
      {"ssid with a line feed", "wlan0", "Home\nx", "12345678", false},
      {"ssid with a carriage return", "wlan0", "Home\r", "12345678", false},
      {"ssid with NUL", "wlan0", std::string("a\0b", 3), "12345678", false},
      {"passphrase of 7", "wlan0", "Home", "1234567", false},
      {"passphrase of 8", "wlan0", "Home", "1234 678", true},
      {"passphrase of 63", "wlan0", "Home", std::string(63, '~'), true},
      {"passphrase of 64", "wlan0", "Home", std::string(64, 'a'), false},
      {"passphrase with a tab", "wlan0", "Home", "1234567\t8", false},
      {"passphrase with UTF-8", "wlan0", "Home", "12345678\xc3\xa9", false},
      {"interface of 15", "abcdefghijklmno", "Home", "12345678", true},
      {"interface of 16", "abcdefghijklmnop", "Home", "12345678", false},
      {"interface starting with a dash", "-wlan0", "Home", "12345678", false},
      {"interface with a slash", "wl/an0", "Home", "12345678", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((WiFi{c.interface, c.ssid, c.password}.valid()), c.valid);
  }
}

TEST(IPv4Request, ValidityTable) {
  const std::string uuid = "11111111-2222-3333-4444-555555555555";
  using Dns = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    std::string mode, address, gateway;
    // A missing list and an empty one are both valid in dynamic mode, while a single server makes
    // the request invalid. Static mode takes up to three servers.
    Dns dns;
    bool valid;
    std::string interface = "eth0";
    std::string profile = "11111111-2222-3333-4444-555555555555";
  } cases[] = {
      {"dynamic", "dynamic", "", "", std::nullopt, true},
      {"dynamic with an empty list", "dynamic", "", "", Dns(std::vector<std::string>{}), true},
      {"dynamic with an address", "dynamic", "10.0.0.2/8", "", std::nullopt, false},
      {"dynamic with a gateway", "dynamic", "", "10.0.0.1", std::nullopt, false},
      {"dynamic with dns", "dynamic", "", "", Dns({"1.1.1.1"}), false},
      {"static without gateway or dns", "static", "192.168.1.20/24", "", std::nullopt, true},
      {"static full", "static", "192.168.1.20/24", "192.168.1.1", Dns({"192.168.1.1", "9.9.9.9", "1.1.1.1"}), true},
      {"four dns servers", "static", "192.168.1.20/24", "", Dns({"1.1.1.1", "1.0.0.1", "9.9.9.9", "8.8.8.8"}), false},
      {"network address", "static", "192.168.1.0/24", "", std::nullopt, false},
      {"broadcast address", "static", "192.168.1.255/24", "", std::nullopt, false},
      {"/31", "static", "192.168.1.1/31", "", std::nullopt, true},
      {"/32", "static", "10.0.0.5/32", "", std::nullopt, true},
      {"/0", "static", "10.0.0.5/0", "", std::nullopt, false},
      {"/8", "static", "10.1.2.3/8", "", std::nullopt, true},
      {"link-local", "static", "169.254.10.10/16", "", std::nullopt, false},
      {"loopback", "static", "127.0.0.2/8", "", std::nullopt, false},
      {"multicast", "static", "224.0.0.1/4", "", std::nullopt, false},
      {"ipv6", "static", "fd00::5/64", "", std::nullopt, false},
      {"no prefix", "static", "192.168.1.20", "", std::nullopt, false},
      {"gateway outside the subnet", "static", "192.168.1.20/24", "192.168.2.1", std::nullopt, false},
      {"gateway equal to the address", "static", "192.168.1.20/24", "192.168.1.20", std::nullopt, false},
      {"gateway in ipv6 form", "static", "192.168.1.20/24", "::ffff:192.168.1.1", std::nullopt, false},
      {"unusable dns", "static", "192.168.1.20/24", "", Dns({"127.0.0.53"}), false},
      {"other mode", "dhcp", "", "", std::nullopt, false},
      {"bad profile", "dynamic", "", "", std::nullopt, false, "eth0", "not-a-uuid"},
      {"bad interface", "dynamic", "", "", std::nullopt, false, "-eth0", uuid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IPv4Settings s{c.interface, c.profile, c.mode, c.address, c.gateway, c.dns};
    EXPECT_EQ(s.valid(), c.valid);
  }
}

TEST(WiFiProfile, KeyfileWithTheWpa2Key) {
  // The SSID is written as decimal bytes, so "ab" becomes 97;98; and no character of it can
  // disturb the file's syntax. The id ends in the first eight characters of the UUID. The 64 hex
  // digits of the key are derived from passphrase and SSID together, so the same passphrase gives
  // another key on another network. The profile starts with autoconnect off, and a join turns it
  // on once the connection has come up.
  auto text = wifiProfile(WiFi{"wlan0", "ab", "12345678"}, "0123abcd-0000-4000-8000-000000000000");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "[connection]\nid=Korvel Vorn Wi-Fi 0123abcd\nuuid=0123abcd-0000-4000-8000-000000000000\ntype=wifi\n"
            "interface-name=wlan0\nautoconnect=false\n\n[wifi]\nmode=infrastructure\nssid=97;98;\n\n"
            "[wifi-security]\nkey-mgmt=wpa-psk\n"
            "psk=7eec83ee5668d0761b97e9734f3ab2730c1d01544df78b0cee36a3d0bed3ffa7\n\n"
            "[ipv4]\nmethod=auto\nmay-fail=false\n\n[ipv6]\nmethod=auto\n");
  // The test vectors of IEEE 802.11i, annex H.4.
  struct Vector {
    std::string passphrase, ssid, psk;
  } vectors[] = {
      {"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
      {"ThisIsAPassword", "ThisIsASSID", "0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6"},
      {std::string(32, 'a'), std::string(32, 'Z'), "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.ssid);
    auto t = wifiProfile(WiFi{"wlan0", v.ssid, v.passphrase}, "0123abcd-0000-4000-8000-000000000000");
    ASSERT_TRUE(t.ok());
    // The line feeds on both sides make this match a complete line, so a key with extra digits
    // would fail.
    EXPECT_NE(t->find("\npsk=" + v.psk + "\n"), std::string::npos);
    // Looks for a line that ends in the passphrase, as it would if the passphrase were stored in
    // place of the derived key.
    EXPECT_EQ(t->find(v.passphrase + "\n"), std::string::npos);
  }
}

// A helper's machine with a wireless adapter and nmcli answering by its argument list.
struct NetworkMachine {
  // The order of members matters: the system and both fakes are built from the root, so it has to
  // come first. Until a test sets a script, both programs fail every call.
  TempRoot root;
  platform::System sys = root.system();
  FakeProgram nmcli{root, paths::Nmcli, "exit 1"};
  FakeProgram busctl{root, paths::Busctl, "exit 1"};

  NetworkMachine() {
    fs::create_directories(root.path(paths::RunDir));
    fs::create_directories(root.path(paths::NetworkManagerConnections));
    // This entry is what makes wlan0 a wireless adapter. eth0 gets none, and a join on it is
    // refused.
    root.write("/sys/class/net/wlan0/phy80211/name", "phy0");
    root.write("/sys/class/net/eth0/type", "1");
  }
  // `answers` maps an argument line (a shell pattern) to shell code.
  static std::string script(const std::map<std::string, std::string>& answers) {
    // The shell joins the arguments with spaces and takes the first branch that matches. Quoted
    // parts of a key match literally and a bare * matches anything, so '--wait 3 connection load
    // '*.nmconnection accepts any profile path. Branches come in the map's key order, not in the
    // order written, so patterns should not overlap. A call that fits no branch exits with 1,
    // which makes an unexpected argument list look like a failed command.
    std::string s = "case \"$*\" in\n";
    for (const auto& [args, code] : answers) s += "  " + args + ") " + code + " ;;\n";
    return s + "  *) exit 1 ;;\nesac\n";
  }
  std::vector<std::string> profiles() const {
    std::vector<std::string> out;
    // Throws if the directory is missing, and gives the names in no set order. The caller expects
    // at most one.
    for (const auto& e : fs::directory_iterator(root.path(paths::NetworkManagerConnections)))
      out.push_back(e.path().filename().string());
    return out;
  }
};

// nmcli reports this UUID in capitals, but the restart branch of joinAnswers() is written in lower
// case. The join must convert it first, or the restart would match no branch and fail.
const std::string Previous = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";

// The answers of a join that succeeds. Loading works only with LC_ALL set to C and exits with 9
// otherwise, so each case that gets past this step also checks the environment given to nmcli. The
// new connection is brought up with a wait of 18 seconds and the previous one with a wait of 0,
// which lets the test tell the two calls apart.
std::map<std::string, std::string> joinAnswers() {
  return {
      {"'--wait 3 -g GENERAL.NM-MANAGED device show wlan0'", "echo yes"},
      {"'--wait 3 -g GENERAL.CON-UUID device show wlan0'", "echo " + Previous},
      {"'--wait 3 connection load '*.nmconnection", "[ \"$LC_ALL\" = C ] || exit 9"},
      {"'--wait 18 connection up uuid '*' ifname wlan0'", "exit 0"},
      {"'--wait 3 connection modify uuid '*' connection.autoconnect yes'", "exit 0"},
      {"'--wait 2 connection delete uuid '*", "exit 0"},
      {"'--wait 0 connection up uuid " + std::string("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee") + " ifname wlan0'", "exit 0"},
  };
}

TEST(WiFiJoin, OutcomesOfTheJoinAndItsFallback) {
  struct Case {
    const char* what;
    // A key must repeat the one in joinAnswers() character for character. A key that differs would
    // add a branch and leave the original answer in force.
    std::map<std::string, std::string> changes;  // over joinAnswers()
    std::string message;
    bool ok;
    // The fake nmcli deletes no files, so a directory found empty after a failed join was cleared
    // by the join itself. That holds even where the delete command is refused.
    bool profileKept;
    // Records that a restart was tried, not that it worked, so it is also true where the previous
    // connection does not come back. With nothing active before, there is nothing to restart.
    bool previousRestarted;
  } cases[] = {
      {"joins", {}, "Vorn joined the Wi-Fi network.", true, true, false},
      {"wrong passphrase", {{"'--wait 18 connection up uuid '*' ifname wlan0'", "exit 4"}},
       "Could not join Wi-Fi. Check the network name and password.", false, false, true},
      {"autoconnect refused", {{"'--wait 3 connection modify uuid '*' connection.autoconnect yes'", "exit 1"}},
       "Could not join Wi-Fi. Check the network name and password.", false, false, true},
      {"nothing active before",
       {{"'--wait 18 connection up uuid '*' ifname wlan0'", "exit 4"},
        {"'--wait 3 -g GENERAL.CON-UUID device show wlan0'", "echo"}},
       "Could not join Wi-Fi. Check the network name and password.", false, false, false},
      {"previous does not come back",
       {{"'--wait 18 connection up uuid '*' ifname wlan0'", "exit 4"},
        {"'--wait 0 connection up uuid aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee ifname wlan0'", "exit 1"}},
       "Wi-Fi setup failed. Check the previous connection from the local Network page.", false, false, true},
      {"removal refused",
       {{"'--wait 18 connection up uuid '*' ifname wlan0'", "exit 4"}, {"'--wait 2 connection delete uuid '*", "exit 1"}},
       "Wi-Fi setup failed. Check the saved profiles from the maintenance console.", false, false, true},
      {"not managed", {{"'--wait 3 -g GENERAL.NM-MANAGED device show wlan0'", "echo no"}},
       "NetworkManager cannot manage the selected Wi-Fi adapter.", false, false, false},
      {"active query fails", {{"'--wait 3 -g GENERAL.CON-UUID device show wlan0'", "exit 10"}},
       "Unable to check the existing Wi-Fi connection.", false, false, false},
      {"load refused", {{"'--wait 3 connection load '*.nmconnection", "exit 1"}}, "Unable to load the Wi-Fi profile.",
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkMachine m;
    auto answers = joinAnswers();
    // Overwrites the successful answer under the same key and leaves the other steps as they were.
    for (const auto& [k, v] : c.changes) answers[k] = v;
    m.nmcli.setBody(NetworkMachine::script(answers));
    Result r = connectWiFi(m.sys, tasks::Context().withTimeout(38s), WiFi{"wlan0", "Home", Passphrase});
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_FALSE(r.denied);
    auto files = m.profiles();
    ASSERT_EQ(files.size(), c.profileKept ? 1u : 0u);
    bool restarted = false;
    std::string id;
    // In a call such as --wait 18 connection up uuid X ifname wlan0, index 1 is the wait, 3 the
    // verb and 5 the UUID. The UUID is made during the join, so the test has to learn it from this
    // call before it can check the file.
    for (const auto& call : m.nmcli.calls()) {
      // The passphrase is never on a command line.
      for (const auto& arg : call) EXPECT_EQ(arg.find(Passphrase), std::string::npos);
      // Stops the test before the fixed indexes below could run past a short call.
      ASSERT_GE(call.size(), 2u);
      EXPECT_EQ(call[0], "--wait");
      if (call.size() > 4 && call[2] == "connection" && call[3] == "up" && call[1] == "0") restarted = true;
      if (call.size() > 5 && call[3] == "up" && call[1] == "18") id = call[5];
    }
    EXPECT_EQ(restarted, c.previousRestarted);
    if (c.profileKept) {
      // Ties the file to the activation: its name must carry the same UUID that nmcli was told to
      // bring up.
      EXPECT_EQ(files[0], "korvel-vorn-" + id + ".nmconnection");
      struct stat st{};
      ASSERT_EQ(::stat((m.root.path(paths::NetworkManagerConnections) + "/" + files[0]).c_str(), &st), 0);
      // The mask drops the file type and keeps the permission bits. The profile holds the network
      // key, so only its owner may read it, and NetworkManager ignores profiles that others can
      // read.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      const std::string text = m.root.read(std::string(paths::NetworkManagerConnections) + "/" + files[0]);
      EXPECT_NE(text.find("uuid=" + id + "\n"), std::string::npos);
      EXPECT_EQ(text.find(Passphrase), std::string::npos);
    }
  }
}

TEST(WiFiJoin, RefusesBeforeAskingNetworkManager) {
  NetworkMachine m;
  // nmcli would answer a join with success here, so the refusals below come from the checks made
  // before it is called.
  m.nmcli.setBody(NetworkMachine::script(joinAnswers()));
  // eth0 exists but is not wireless, and wlan9 does not exist at all. Both get the same message.
  Result wired = connectWiFi(m.sys, tasks::Context(), WiFi{"eth0", "Home", Passphrase});
  EXPECT_EQ(wired.message, "The selected Wi-Fi adapter is unavailable.");
  Result missing = connectWiFi(m.sys, tasks::Context(), WiFi{"wlan9", "Home", Passphrase});
  EXPECT_EQ(missing.message, "The selected Wi-Fi adapter is unavailable.");

  // Another network change holds the lock: the answer comes at once.
  auto held = files::TryLock(m.root.path(paths::NetworkChangeLock));
  ASSERT_TRUE(held.ok());
  // The Wi-Fi join and the IPv4 change meet the same held lock, each with its own wording.
  Result busy = connectWiFi(m.sys, tasks::Context(), WiFi{"wlan0", "Home", Passphrase});
  EXPECT_EQ(busy.message, "Another Wi-Fi change is in progress.");
  IPv4Settings dhcp{"eth0", "11111111-2222-3333-4444-555555555555", "dynamic", "", "", std::nullopt};
  EXPECT_EQ(applyIPv4(m.sys, tasks::Context(), dhcp).message, "Another network change is in progress.");
  // Covers the four refusals so far: not even a query went to NetworkManager.
  EXPECT_TRUE(m.nmcli.calls().empty());

  // The run directory is missing: the lock file cannot be made.
  fs::remove_all(m.root.path(paths::RunDir));
  // Lets go of the lock, so that the two refusals below come from the missing directory and not
  // from a holder.
  held->release();
  EXPECT_EQ(connectWiFi(m.sys, tasks::Context(), WiFi{"wlan0", "Home", Passphrase}).message,
            "Wi-Fi administration is unavailable.");
  EXPECT_EQ(applyIPv4(m.sys, tasks::Context(), dhcp).message, "Network administration is unavailable.");
}

// The profile that the fake reports as active on eth0. Settings that name another UUID are refused
// before a checkpoint is made.
const std::string Profile = "11111111-2222-3333-4444-555555555555";
const std::string Device = "/org/freedesktop/NetworkManager/Devices/3";
const std::string Checkpoint = "/org/freedesktop/NetworkManager/Checkpoint/7";

// The device query answers with UUID, D-Bus path and type, one per line in the order asked. The
// defaults describe an Ethernet adapter with a static address, so a request for DHCP is a real
// change. The modify branch accepts any values after the method, so tests that care about them
// read the recorded call.
std::map<std::string, std::string> ipv4Answers(const std::string& type = "ethernet", const std::string& method = "manual") {
  return {
      {"'-g GENERAL.CON-UUID,GENERAL.DBUS-PATH,GENERAL.TYPE device show eth0'",
       "printf '" + Profile + "\\n" + Device + "\\n" + type + "\\n'"},
      {"'-g ipv4.method connection show uuid " + Profile + "'", "echo " + method},
      {"'--wait 4 connection modify uuid " + Profile + " ipv4.method '*", "exit 0"},
      {"'--wait 23 connection up uuid " + Profile + " ifname eth0'", "exit 0"},
  };
}

// The create call passes an array of one device path, a rollback time of 55 seconds and flags of
// 0. NetworkManager undoes the change by itself after that time unless the checkpoint is
// destroyed, which still helps when the explicit rollback fails. The 55 seconds are longer than
// the 38 the table test gives an action, so the checkpoint does not run out in the middle of a
// change.
std::string busctlScript(const std::string& create, const std::string& destroy, const std::string& rollback) {
  const std::string fixed =
      "--system --timeout=3s call org.freedesktop.NetworkManager /org/freedesktop/NetworkManager "
      "org.freedesktop.NetworkManager ";
  return NetworkMachine::script({
      {"'" + fixed + "CheckpointCreate aouu 1 " + Device + " 55 0'", create},
      {"'" + fixed + "CheckpointDestroy o " + Checkpoint + "'", destroy},
      {"'" + fixed + "CheckpointRollback o " + Checkpoint + "'", rollback},
  });
}

// busctl prints the type before the value: here one object path, and for the rollback a map with
// one entry from device path to result, where 0 means success. The replies are checked, not just
// the exit status: a path that is no checkpoint, or a rollback result for another device, counts
// as a failure.
const std::string CreateOk = "echo 'o \"" + Checkpoint + "\"'";
const std::string RollbackOk = "echo 'a{su} 1 \"" + Device + "\" 0'";

TEST(IPv4Change, CheckpointChangeAndRollback) {
  struct Case {
    const char* what;
    IPv4Settings settings;
    std::map<std::string, std::string> nmcli;
    std::string busctl;
    std::vector<std::string> held;  // the adapter's addresses afterwards
    std::string message;
    bool ok;
    // The methods in the order they were called. An empty list means the request ended before a
    // checkpoint was made, either refused or with nothing to change.
    std::vector<std::string> busctlMethods;
  };
  const IPv4Settings fixed{"eth0", Profile, "static", "192.168.1.50/24", "192.168.1.1", std::vector<std::string>{"192.168.1.1"}};
  const IPv4Settings dhcp{"eth0", Profile, "dynamic", "", "", std::nullopt};
  // Takes the map by value, so each row edits a copy of its own.
  auto with = [](std::map<std::string, std::string> a, std::string k, std::string v) {
    a[k] = v;
    return a;
  };
  // A failed destroy counts as a failed change even when the address is right, because the
  // checkpoint left behind could still undo it later. The code then rolls back at once instead of
  // reporting success. If the rollback fails too, the message points to the recovery timeout and
  // does not claim that the old settings are back.
  Case cases[] = {
      {"static applied", fixed, ipv4Answers(), busctlScript(CreateOk, "exit 0", RollbackOk),
       {"fe80::1/64", "192.168.1.50/24"}, "IPv4 settings applied. Current address 192.168.1.50.", true,
       {"CheckpointCreate", "CheckpointDestroy"}},
      {"dhcp applied", dhcp, ipv4Answers(), busctlScript(CreateOk, "exit 0", RollbackOk), {"10.0.0.9/8"},
       "IPv4 settings applied. Current address 10.0.0.9.", true, {"CheckpointCreate", "CheckpointDestroy"}},
      {"dhcp already active", dhcp, ipv4Answers("wifi", "auto"), busctlScript(CreateOk, "exit 0", RollbackOk),
       {"10.0.0.9/8"}, "Dynamic IPv4 (DHCP) is already active.", true, {}},
      {"another prefix length afterwards", fixed, ipv4Answers(), busctlScript(CreateOk, "exit 0", RollbackOk),
       {"192.168.1.50/16"}, "The adapter did not obtain the requested IPv4 configuration. Previous settings restored.",
       false, {"CheckpointCreate", "CheckpointRollback"}},
      {"activation fails, rollback fails", fixed,
       with(ipv4Answers(), "'--wait 23 connection up uuid " + Profile + " ifname eth0'", "exit 4"),
       busctlScript(CreateOk, "exit 0", "exit 1"), {"192.168.1.50/24"},
       "Could not apply the IPv4 settings. Check the adapter after the recovery timeout.", false,
       {"CheckpointCreate", "CheckpointRollback"}},
      {"destroy fails", fixed, ipv4Answers(), busctlScript(CreateOk, "exit 1", RollbackOk), {"192.168.1.50/24"},
       "Could not apply the IPv4 settings. Previous settings restored.", false,
       {"CheckpointCreate", "CheckpointDestroy", "CheckpointRollback"}},
      {"rollback answers for another device", fixed, ipv4Answers(),
       busctlScript(CreateOk, "exit 0", "echo 'a{su} 1 \"/org/freedesktop/NetworkManager/Devices/4\" 0'"),
       {"192.168.1.51/24"}, "The adapter did not obtain the requested IPv4 configuration. Check the adapter after the recovery timeout.",
       false, {"CheckpointCreate", "CheckpointRollback"}},
      {"no checkpoint", fixed, ipv4Answers(), busctlScript("exit 1", "exit 0", RollbackOk), {},
       "Unable to save the current connection for recovery. No change was applied.", false, {"CheckpointCreate"}},
      {"checkpoint path of another kind", fixed, ipv4Answers(),
       busctlScript("echo 'o \"/org/freedesktop/NetworkManager/Devices/3\"'", "exit 0", RollbackOk), {},
       "Unable to save the current connection for recovery. No change was applied.", false, {"CheckpointCreate"}},
      {"another connection active", IPv4Settings{"eth0", "99999999-2222-3333-4444-555555555555", "dynamic", "", "", std::nullopt},
       ipv4Answers(), busctlScript(CreateOk, "exit 0", RollbackOk), {},
       "The active connection changed. Reopen IP settings and try again.", false, {}},
      {"a bridge", fixed, ipv4Answers("bridge"), busctlScript(CreateOk, "exit 0", RollbackOk), {},
       "Only Ethernet and Wi-Fi connections can be changed here.", false, {}},
      {"method disabled", fixed, ipv4Answers("ethernet", "disabled"), busctlScript(CreateOk, "exit 0", RollbackOk), {},
       "This connection does not support switching between DHCP and Static IPv4.", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkMachine m;
    m.nmcli.setBody(NetworkMachine::script(c.nmcli));
    m.busctl.setBody(c.busctl);
    auto held = c.held;
    // Stands in for the system's list of interfaces. The loopback entry comes first, so the change
    // has to pick eth0 by name. In the first row it must also pass over the IPv6 address to report
    // 192.168.1.50. The lambda holds its own copy of the addresses.
    ip::InterfaceLister list = [held]() -> vorn::Result<std::vector<ip::NetInterface>> {
      return std::vector<ip::NetInterface>{{"lo", true, true, std::vector<std::string>{"127.0.0.1/8"}},
                                           {"eth0", true, false, held}};
    };
    Result r = applyIPv4(m.sys, tasks::Context().withTimeout(38s), c.settings, list);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.ok, c.ok);
    std::vector<std::string> methods;
    // Before the method come --system, the timeout, call, the service, the object and the
    // interface, which puts its name at index 6. A shorter call would throw here.
    for (const auto& call : m.busctl.calls()) methods.push_back(call.at(6));
    EXPECT_EQ(methods, c.busctlMethods);
  }
}

TEST(IPv4Change, StaticChangeArgumentsAndRollbackPastTheActionDeadline) {
  NetworkMachine m;
  // The activation hangs past the action's time; the rollback still runs on its own clock.
  auto answers = ipv4Answers();
  // 30 seconds against a limit of 1.5, so the action's context has run out when the rollback
  // starts. A rollback tied to that context could not run, and the message would not say that the
  // settings were restored.
  answers["'--wait 23 connection up uuid " + Profile + " ifname eth0'"] = "exec sleep 30";
  m.nmcli.setBody(NetworkMachine::script(answers));
  m.busctl.setBody(busctlScript(CreateOk, "exit 0", RollbackOk));
  IPv4Settings s{"eth0", Profile, "static", "192.168.1.50/24", "", std::vector<std::string>{"1.1.1.1", "9.9.9.9"}};
  ip::InterfaceLister none = []() -> vorn::Result<std::vector<ip::NetInterface>> { return std::vector<ip::NetInterface>{}; };
  Result r = applyIPv4(m.sys, tasks::Context().withTimeout(1500ms), s, none);
  EXPECT_EQ(r.message, "Could not apply the IPv4 settings. Previous settings restored.");
  auto lines = m.nmcli.callLines();
  ASSERT_GE(lines.size(), 3u);
  // The queries for the device and for its current method come first, so the modify call is the
  // third. The two spaces after ipv4.gateway surround an empty argument, which clears the gateway
  // because the request names none. The DNS servers are joined with a comma into one argument.
  EXPECT_EQ(lines[2], "--wait 4 connection modify uuid " + Profile +
                          " ipv4.method manual ipv4.addresses 192.168.1.50/24 ipv4.gateway  ipv4.dns 1.1.1.1,9.9.9.9 "
                          "ipv4.dad-timeout 2000");
  auto calls = m.busctl.calls();
  // Create and rollback, with no destroy in between.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].at(6), "CheckpointRollback");

  // Switching back to DHCP clears the static values.
  NetworkMachine d;
  // A second machine, because the recorded calls of the first would shift the indexes used below.
  d.nmcli.setBody(NetworkMachine::script(ipv4Answers()));
  d.busctl.setBody(busctlScript(CreateOk, "exit 0", RollbackOk));
  ip::InterfaceLister leased = []() -> vorn::Result<std::vector<ip::NetInterface>> {
    return std::vector<ip::NetInterface>{{"eth0", true, false, std::vector<std::string>{"10.0.0.9/8"}}};
  };
  EXPECT_TRUE(applyIPv4(d.sys, tasks::Context(), IPv4Settings{"eth0", Profile, "dynamic", "", "", std::nullopt}, leased).ok);
  // Uses the separate arguments and not the joined line, so that each empty value shows up as an
  // element of its own.
  auto dl = d.nmcli.calls();
  ASSERT_GE(dl.size(), 3u);
  // A static address, gateway or DNS list left in the profile would stay in use beside the lease,
  // so each is set to an empty value. The two ignore-auto settings go to "no" so that DNS servers
  // and routes from the lease are accepted.
  EXPECT_EQ(dl[2], (std::vector<std::string>{"--wait", "4", "connection", "modify", "uuid", Profile, "ipv4.method", "auto",
                                             "ipv4.addresses", "", "ipv4.gateway", "", "ipv4.dns", "",
                                             "ipv4.ignore-auto-dns", "no", "ipv4.ignore-auto-routes", "no"}));
}

}  // namespace
}  // namespace vorn::storageadmin
