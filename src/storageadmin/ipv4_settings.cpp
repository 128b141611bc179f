// Switching an adapter between DHCP and a static IPv4 address. NetworkManager keeps a
// checkpoint of the device that it rolls back by itself after 55 s, so a change that cuts the
// appliance off its network undoes itself even when this helper cannot finish.
#include "files/error_kinds.hpp"
#include "files/file_lock.hpp"
#include "log/log.hpp"
#include "patterns/pattern.hpp"
#include "platform/paths.hpp"
#include "storageadmin/network_changes.hpp"
#include "storageadmin/protocol/network_commands.hpp"

namespace vorn::storageadmin {
namespace {
namespace paths = platform::paths;
using namespace std::chrono_literals;

CommandRun nmcli(const platform::System& sys, const tasks::Context& ctx, std::vector<std::string> args) {
  return RunNetworkCommand(sys, paths::Nmcli, std::move(args), ctx);
}

// The arguments begin with the method name, followed by its D-Bus signature and values. The call
// itself is given 3 s, apart from the limit in ctx.
CommandRun busctl(const platform::System& sys, const tasks::Context& ctx, std::vector<std::string> args) {
  std::vector<std::string> all = {"--system", "--timeout=3s", "call", "org.freedesktop.NetworkManager",
                                  "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager"};
  all.insert(all.end(), args.begin(), args.end());
  return RunNetworkCommand(sys, paths::Busctl, std::move(all), ctx);
}

// The path is read from command output and used again as an argument, so the whole text has to
// have this form.
const patterns::Pattern& devicePattern() {
  static const patterns::Pattern re("^/org/freedesktop/NetworkManager/Devices/[0-9]+$");
  return re;
}
const patterns::Pattern& checkpointPattern() {
  static const patterns::Pattern re("^/org/freedesktop/NetworkManager/Checkpoint/[0-9]+$");
  return re;
}

// Keeps empty lines, and a closing newline adds an empty last entry: a\nb\n gives a, b and an
// empty string. Callers that count lines depend on this.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The first entry is the value for ipv4.method, which applyIPv4 puts last in its command; property
// and value pairs follow.
std::vector<std::string> changeSettings(const IPv4Settings& s) {
  if (s.mode == "static") {
    // Servers are joined with commas, so a and b become a,b. Without servers the text stays empty,
    // which clears those stored earlier.
    std::string dns;
    if (s.dns)
      for (const std::string& d : *s.dns) dns += (dns.empty() ? "" : ",") + d;
    return {"manual", "ipv4.addresses", s.address, "ipv4.gateway", s.gateway, "ipv4.dns", dns,
            "ipv4.dad-timeout", "2000"};
  }
  // The static values are emptied because NetworkManager would keep a stored address beside the
  // one obtained by DHCP.
  return {"auto", "ipv4.addresses", "", "ipv4.gateway", "", "ipv4.dns", "", "ipv4.ignore-auto-dns", "no",
          "ipv4.ignore-auto-routes", "no"};
}

}  // namespace

// Returns the address without its prefix length, or empty text when the wanted configuration is
// not there. Dynamic mode takes the first usable IPv4 address on the interface, while static mode
// needs the same address and prefix text as in the settings.
std::string appliedIPv4(const IPv4Settings& settings, const ip::InterfaceLister& interfaces) {
  auto list = interfaces();
  if (!list.ok()) return "";
  for (const ip::NetInterface& i : *list) {
    if (i.name != settings.interface || !i.addresses) continue;
    for (const std::string& cidr : *i.addresses) {
      auto p = ip::ParsePrefix(cidr);
      if (!p.ok() || !usableIPv4(p->addr())) continue;
      if (settings.mode == "dynamic" || (settings.mode == "static" && cidr == settings.address)) return p->addr().string();
    }
    return "";
  }
  return "";
}

// Confirms that the connection is still the one the settings were made for, takes a checkpoint,
// then changes and activates the profile. Success is reported only after the address was seen and
// the checkpoint removed; failures after the checkpoint lead to the rollback at the end.
Result applyIPv4(const platform::System& sys, const tasks::Context& ctx, const IPv4Settings& settings,
                 const ip::InterfaceLister& interfaces) {
  auto lock = files::TryLock(sys.path(paths::NetworkChangeLock), 0600);
  if (!lock.ok()) {
    return Refusal(lock.error().is(files::LockBusy) ? "Another network change is in progress."
                                                 : "Network administration is unavailable.");
  }
  // The three values come back one per line in the order requested: profile UUID, device path and
  // type. A different UUID means another profile became active since the settings were opened.
  auto query = nmcli(sys, ctx, {"-g", "GENERAL.CON-UUID,GENERAL.DBUS-PATH,GENERAL.TYPE", "device", "show", settings.interface});
  const auto lines = query.out ? splitLines(*query.out) : std::vector<std::string>{};
  if (lines.size() != 3 || lines[0] != settings.profile || !devicePattern().fullMatch(lines[1]))
    return Refusal("The active connection changed. Reopen IP settings and try again.");
  const std::string device = lines[1];
  if (lines[2] != "ethernet" && lines[2] != "wifi") return Refusal("Only Ethernet and Wi-Fi connections can be changed here.");
  auto method = nmcli(sys, ctx, {"-g", "ipv4.method", "connection", "show", "uuid", settings.profile});
  if (!method.out || (*method.out != "auto" && *method.out != "manual"))
    return Refusal("This connection does not support switching between DHCP and Static IPv4.");
  // Only DHCP can stop early. For a static request a matching address proves nothing about the
  // gateway or the DNS servers, so it is applied again.
  if (*method.out == "auto" && settings.mode == "dynamic" && !appliedIPv4(settings, interfaces).empty()) {
    Result r;
    r.ok = true;
    r.message = "Dynamic IPv4 (DHCP) is already active.";
    return r;
  }

  // The signature takes an array of device paths, here one, then the rollback time of 55 s and
  // flags of 0.
  auto created = busctl(sys, ctx, {"CheckpointCreate", "aouu", "1", device, "55", "0"});
  std::string checkpoint = created.out.value_or("");
  // busctl prints the type before the quoted value, so o "/x/7" is reduced to /x/7 before the
  // pattern is checked.
  if (checkpoint.starts_with("o ")) checkpoint.erase(0, 2);
  if (checkpoint.size() >= 2 && checkpoint.front() == '"' && checkpoint.back() == '"')
    checkpoint = checkpoint.substr(1, checkpoint.size() - 2);
  if (!created.out || !checkpointPattern().fullMatch(checkpoint))
    return Refusal("Unable to save the current connection for recovery. No change was applied.");

  std::string failure = "Could not apply the IPv4 settings.";
  std::string commandError;
  // The change may wait 4 s and the activation 23 s, together 27 s, which leaves time to check the
  // result before the 55 s run out.
  std::vector<std::string> change = {"--wait", "4", "connection", "modify", "uuid", settings.profile, "ipv4.method"};
  for (std::string& s : changeSettings(settings)) change.push_back(std::move(s));
  // Each branch runs its step only if the one before succeeded, and the first failure falls
  // through to the rollback.
  if (auto r = nmcli(sys, ctx, change); !r.out) {
    commandError = r.error;
  } else if (auto up = nmcli(sys, ctx, {"--wait", "23", "connection", "up", "uuid", settings.profile, "ifname", settings.interface});
             !up.out) {
    commandError = up.error;
  } else if (const std::string address = appliedIPv4(settings, interfaces); address.empty()) {
    // No command failed in this case, so commandError stays empty and nothing is logged.
    failure = "The adapter did not obtain the requested IPv4 configuration.";
  } else if (auto destroyed = busctl(sys, ctx, {"CheckpointDestroy", "o", checkpoint}); !destroyed.out) {
    commandError = destroyed.error;
  } else {
    Result r;
    r.ok = true;
    r.message = "IPv4 settings applied. Current address " + address + ".";
    return r;
  }

  if (!commandError.empty()) log::Printf("change IPv4 on {}: {}", settings.interface, commandError);
  // The rollback has its own 4 s, whatever is left of the action's time.
  auto rolled = busctl(sys, tasks::Context::background().withTimeout(4s), {"CheckpointRollback", "o", checkpoint});
  // The reply must list exactly this device with result 0, which stands for a successful rollback.
  // Other replies do not prove that the old settings are back, so the message then points to the
  // timeout.
  if (rolled.out && *rolled.out == "a{su} 1 \"" + device + "\" 0") return Refusal(failure + " Previous settings restored.");
  return Refusal(failure + " Check the adapter after the recovery timeout.");
}

// Both lambdas hold a reference to sys, so it has to outlive the actions.
void AddNetworkActions(Actions& actions, const platform::System& sys) {
  actions.wifi = [&sys](const tasks::Context& ctx, const WiFi& w) { return connectWiFi(sys, ctx, w); };
  actions.ipv4 = [&sys](const tasks::Context& ctx, const IPv4Settings& s) { return applyIPv4(sys, ctx, s); };
}

}  // namespace vorn::storageadmin
