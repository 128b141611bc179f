// Joining a Wi-Fi network: a keyfile of our own per attempt, loaded and brought up through
// nmcli, kept with autoconnect only after it came up, otherwise removed again.
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "crypto/encoding.hpp"
#include "crypto/pbkdf2.hpp"
#include "crypto/random.hpp"
#include "files/atomic_file.hpp"
#include "files/error_kinds.hpp"
#include "files/file_lock.hpp"
#include "platform/paths.hpp"
#include "storageadmin/network_changes.hpp"
#include "storageadmin/protocol/network_commands.hpp"
#include "text/ascii.hpp"

namespace vorn::storageadmin {
namespace {
namespace paths = platform::paths;
using namespace std::chrono_literals;

// nmcli with "--wait" and its seconds first; nullopt when it fails.
std::optional<std::string> nmcli(const platform::System& sys, const tasks::Context& ctx, int waitSeconds,
                                 std::vector<std::string> args, std::optional<std::chrono::seconds> limit = {}) {
  // --wait is a global nmcli option, so it has to stand before the object and its command.
  args.insert(args.begin(), {"--wait", std::to_string(waitSeconds)});
  return RunNetworkCommand(sys, paths::Nmcli, std::move(args), ctx, limit).out;
}

// Either sysfs entry marks the interface as wireless. The error_code overloads turn a failed
// lookup into false instead of an exception.
bool isWireless(const platform::System& sys, const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(sys.path(paths::SysClassNet)) / name;
  std::error_code ec;
  return std::filesystem::exists(dir / "phy80211", ec) || std::filesystem::exists(dir / "wireless", ec);
}

}  // namespace

vorn::Result<std::string> wifiProfile(const WiFi& request, const std::string& id) {
  // This is the WPA passphrase mapping with the SSID as salt, so the profile stores the derived
  // 32-byte key as 64 hex digits and not the password itself.
  const std::string key = crypto::Pbkdf2HmacSha1(request.password, request.ssid, 4096, 32);
  std::string ssid;
  // The SSID is written as a list of decimal byte values, so "Ab" becomes "65;98;". A newline or
  // semicolon in the name therefore cannot change the structure of the keyfile, and unsigned char
  // keeps bytes above 127 positive.
  for (unsigned char c : request.ssid) ssid += std::to_string(unsigned(c)) + ";";
  return "[connection]\n"
         "id=Korvel Vorn Wi-Fi " + id.substr(0, 8) + "\n"
         "uuid=" + id + "\n"
         "type=wifi\n"
         "interface-name=" + request.interface + "\n"
         "autoconnect=false\n"
         "\n"
         "[wifi]\n"
         "mode=infrastructure\n"
         "ssid=" + ssid + "\n"
         "\n"
         "[wifi-security]\n"
         "key-mgmt=wpa-psk\n"
         "psk=" + crypto::HexEncode(key) + "\n"
         "\n"
         "[ipv4]\n"
         "method=auto\n"
         "may-fail=false\n"
         "\n"
         "[ipv6]\n"
         "method=auto\n";
}

// The checks come first, so a refusal before the file is written leaves nothing to undo. From then
// on each failure path tries to remove the profile, and a failed join also tries to bring the
// earlier connection back.
Result connectWiFi(const platform::System& sys, const tasks::Context& ctx, const WiFi& request) {
  auto lock = files::TryLock(sys.path(paths::NetworkChangeLock), 0600);
  if (!lock.ok()) {
    return Refusal(lock.error().is(files::LockBusy) ? "Another Wi-Fi change is in progress."
                                                 : "Wi-Fi administration is unavailable.");
  }
  if (!isWireless(sys, request.interface)) return Refusal("The selected Wi-Fi adapter is unavailable.");
  // A failed nmcli call yields nullopt, which differs from "yes" too, so it is refused the same
  // way.
  if (nmcli(sys, ctx, 3, {"-g", "GENERAL.NM-MANAGED", "device", "show", request.interface}) != "yes")
    return Refusal("NetworkManager cannot manage the selected Wi-Fi adapter.");
  // Read before the join, because bringing up the new profile replaces the connection that is
  // active on this interface.
  auto previous = nmcli(sys, ctx, 3, {"-g", "GENERAL.CON-UUID", "device", "show", request.interface});
  if (!previous) return Refusal("Unable to check the existing Wi-Fi connection.");

  // The fresh UUID names the file and selects the profile in every later command, so the clean-up
  // touches only this attempt's profile.
  const std::string id = crypto::NewUUID();
  auto text = wifiProfile(request, id);
  if (!text.ok()) return Refusal("Unable to prepare the Wi-Fi profile.");

  const std::string dir = sys.path(paths::NetworkManagerConnections);
  const std::string file = dir + "/korvel-vorn-" + id + ".nmconnection";
  files::WriteOptions o;
  // The file holds the network key, and NetworkManager ignores keyfiles that other users can
  // access.
  o.mode = 0600;
  o.tempPrefix = ".korvel-vorn-wifi-";
  o.syncDirectory = true;
  if (!files::WriteReplacing(file, *text, o).ok()) return Refusal("Unable to save a protected Wi-Fi profile.");

  if (!nmcli(sys, ctx, 3, {"connection", "load", file})) {
    ::unlink(file.c_str());
    return Refusal("Unable to load the Wi-Fi profile.");
  }
  // The && keeps the order: autoconnect is switched on only after the connection came up, and a
  // failure of either step leads to the clean-up. The 19 s limit leaves nmcli a second beyond its
  // own 18 s wait to report the outcome.
  const bool joined = nmcli(sys, ctx, 18, {"connection", "up", "uuid", id, "ifname", request.interface}, 19s).has_value() &&
                      nmcli(sys, ctx, 3, {"connection", "modify", "uuid", id, "connection.autoconnect", "yes"}).has_value();
  if (joined) {
    Result r;
    r.ok = true;
    r.message = "Vorn joined the Wi-Fi network.";
    return r;
  }

  // The clean-up gets its own 6 s, also when the join used up the action's time: a failed
  // profile must not stay behind.
  const tasks::Context cleanup = tasks::Context::background().withTimeout(6s);
  const bool removed = nmcli(sys, cleanup, 2, {"connection", "delete", "uuid", id}).has_value();
  // A successful delete normally removes the keyfile as well, so ENOENT counts as gone; the unlink
  // matters when the delete failed.
  const bool gone = ::unlink(file.c_str()) == 0 || errno == ENOENT;
  // Output that is not a UUID, as when the adapter had no connection, means there is nothing to
  // restore. The wait of 0 makes nmcli return without waiting for the activation to finish.
  if (IsUUID(*previous)) {
    if (!nmcli(sys, cleanup, 0, {"connection", "up", "uuid", text::Lower(*previous), "ifname", request.interface}))
      return Refusal("Wi-Fi setup failed. Check the previous connection from the local Network page.");
  }
  // The plain hint about name and password is given only when both the profile and its file are
  // gone; otherwise the user is sent to the saved profiles.
  if (removed && gone) return Refusal("Could not join Wi-Fi. Check the network name and password.");
  return Refusal("Wi-Fi setup failed. Check the saved profiles from the maintenance console.");
}

}  // namespace vorn::storageadmin
