/*
 * Answers the dashboard's questions about network interfaces and nearby Wi-Fi. The interface list
 * is reduced to LAN addresses first, and that result then feeds the adapter list, which adds kind
 * and link state from sysfs. For the header summary, readHeaderNetwork works on those finished
 * adapters, matches one to the preferred address and asks nmcli for its settings and the
 * connectivity state. The Wi-Fi scan is independent of this and turns nmcli's text into one entry
 * per network name. In preview mode both handlers return fixed samples without touching the
 * system.
 */
#include "backend/network/network_status.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>

#include "files/read_file.hpp"
#include "files/unique_fd.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "platform/paths.hpp"
#include "storageadmin/protocol/network_commands.hpp"
#include "text/ascii.hpp"
#include "text/lines.hpp"

namespace vorn::backend {
namespace {
namespace paths = platform::paths;
using namespace std::chrono_literals;

// The error_code form does not throw on a failed lookup; a path that cannot be examined counts as
// absent.
bool pathExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The limit is ample for sysfs attributes of a few characters. Reading "carrier" fails while an
// interface is down, and the resulting nullopt is unequal to "0" in the comparison made by
// networkAdapters.
std::optional<std::string> trimmedFile(const std::filesystem::path& p) {
  auto r = files::ReadFile(p.string(), 4096);
  if (!r.ok()) return std::nullopt;
  return std::string(text::Trim(*r));
}

// nmcli under LC_ALL=C, standard output trimmed; nullopt when it cannot start, fails or
// runs out of time.
std::optional<std::string> nmcli(const platform::System& sys, const tasks::Context& ctx, std::vector<std::string> args) {
  return storageadmin::RunNetworkCommand(sys, paths::Nmcli, std::move(args), ctx).out;
}

// Counts as online on status 204 alone. Redirects are not followed, so a sign-in page that
// redirects, or answers 200 with its own page, is not taken for the internet. The body does not
// matter and is cut after one byte.
bool internetReachable(const NetworkProbe& probe, const tasks::Context& ctx) {
  http::ClientOptions o;
  o.maxRedirects = 0;
  o.caFile = probe.caFile;
  o.maxBodyBytes = 1;
  o.overflow = http::Overflow::Truncate;
  auto r = http::Client(o).get(ctx, probe.connectivityURL);
  return r.ok() && r->status == 204;
}

networkStatus previewStatus() {
  networkStatus s;
  s.interfaces = {{"enp2s0", {"192.168.1.20/24"}}};
  s.adapters = {{"enp2s0", "ethernet", "connected", {"192.168.1.20/24"}}, {"wlp3s0", "wifi", "no-link", {}}};
  s.pairingEndpoint = "https://192.168.1.20:8788";
  s.preview = true;
  s.internet = "online";
  s.ip = "192.168.1.20";
  s.ipMode = "dynamic";
  storageadmin::IPv4Settings v;
  v.interface = "enp2s0";
  v.mode = "dynamic";
  v.address = "192.168.1.20/24";
  v.gateway = "192.168.1.1";
  v.dns = std::vector<std::string>{"192.168.1.1"};
  s.ipv4 = v;
  return s;
}

}  // namespace

json::Object lanInterface::toJson() const { return json::Object().always("name", name).always("addresses", addresses); }

json::Object networkAdapter::toJson() const {
  return json::Object().always("name", name).always("kind", kind).always("state", state).always("addresses", addresses);
}

json::Object wifiNetwork::toJson() const {
  return json::Object()
      .always("ssid", ssid)
      .always("signal", signal)
      .whenNotEmpty("security", security)
      .whenNotEmpty("channel", channel)
      .whenTrue("inUse", inUse);
}

json::Object networkStatus::toJson() const {
  return json::Object()
      .always("interfaces", interfaces)
      .always("adapters", adapters)
      .whenNotEmpty("pairingEndpoint", pairingEndpoint)
      .whenTrue("preview", preview)
      .whenNotEmpty("internet", internet)
      .whenNotEmpty("ip", ip)
      .whenNotEmpty("ipMode", ipMode)
      .whenPresent("ipv4", ipv4);
}

bool isLAN(const ip::Address& a) { return a.valid() && (a.isPrivate() || a.isLinkLocalUnicast()); }

// Leaves out interfaces that are down, loopback or without a LAN address, and keeps the addresses
// with their prefix length.
std::vector<lanInterface> lanAddresses(const std::vector<NetInterface>& list) {
  std::vector<lanInterface> out;
  for (const NetInterface& i : list) {
    if (!i.up || i.loopback || !i.addresses) continue;
    lanInterface li{i.name, {}};
    for (const std::string& cidr : *i.addresses) {
      auto p = ip::ParsePrefix(cidr);
      if (p.ok() && isLAN(p->addr())) li.addresses.push_back(cidr);
    }
    if (li.addresses.empty()) continue;
    std::sort(li.addresses.begin(), li.addresses.end());
    out.push_back(std::move(li));
  }
  std::sort(out.begin(), out.end(), [](const lanInterface& a, const lanInterface& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<lanInterface>> lanInterfaces() {
  auto list = ReadNetInterfaces();
  if (!list.ok()) return list.error();
  return lanAddresses(*list);
}

// Unlike lanAddresses, keeps interfaces that are down or have no address, so that an unplugged
// port is still shown. Addresses are copied from `lan` by name; an empty `sysfsRoot` skips the
// look into sysfs and leaves the kind at its default.
std::vector<networkAdapter> networkAdapters(const std::vector<NetInterface>& list,
                                            const std::vector<lanInterface>& lan, const std::string& sysfsRoot) {
  std::vector<networkAdapter> out;
  for (const NetInterface& i : list) {
    if (i.loopback) continue;
    networkAdapter a;
    a.name = i.name;
    for (const lanInterface& l : lan)
      if (l.name == i.name) a.addresses = l.addresses;
    if (!sysfsRoot.empty()) {
      const std::filesystem::path dir = std::filesystem::path(sysfsRoot) / i.name;
      // Wi-Fi has to be tested first, because wireless interfaces also report type 1. For the
      // rest, type 1 means Ethernet framing and "device" exists for real hardware, so a bridge,
      // which has type 1 but no device, is not called ethernet.
      if (pathExists(dir / "phy80211") || pathExists(dir / "wireless")) {
        a.kind = "wifi";
      } else if (trimmedFile(dir / "type") == "1" && pathExists(dir / "device")) {
        a.kind = "ethernet";
      }
      if (trimmedFile(dir / "carrier") == "0") a.state = "no-link";
    }
    // Down outranks a missing carrier, and "connected" needs both a link and a LAN address;
    // otherwise the state keeps what it had.
    if (!i.up) {
      a.state = "down";
    } else if (a.state != "no-link" && !a.addresses.empty()) {
      a.state = "connected";
    }
    out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end(), [](const networkAdapter& a, const networkAdapter& b) { return a.name < b.name; });
  return out;
}

// Lets the kernel's routing choose: connecting a UDP socket sends no packet but fixes the local
// address that would be used. Without a route, or when that address is not a LAN one, the first
// IPv4 address of the sorted interface list is taken, and "" if there is none.
std::string PreferredLANAddress() {
  files::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.valid()) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    // An address reserved for documentation; it merely has to lie outside the local network so
    // that the default route is consulted.
    inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET_ADDRSTRLEN] = {};
      std::string text = inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) ? buf : "";
      auto a = ip::ParseAddress(text);
      if (a.ok() && isLAN(*a)) return text;
    }
  }
  auto lan = lanInterfaces();
  if (!lan.ok()) return "";
  for (const lanInterface& i : *lan) {
    for (const std::string& cidr : i.addresses) {
      auto p = ip::ParsePrefix(cidr);
      if (!p.ok()) continue;
      if (p->addr().is4() || p->addr().is4In6()) return p->addr().unmap().string();
    }
  }
  return "";
}

// In terse output nmcli puts a backslash before ":" and "\" inside values. The line "*:Cafe\:
// Bar:70:WPA2:6" gives five fields, the second being "Cafe: Bar". An empty line gives one empty
// field.
std::vector<std::string> splitNmcliEscaped(std::string_view line) {
  std::vector<std::string> fields;
  std::string cur;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      // The escaped character is taken as it is, so it cannot end a field; a lone backslash at the
      // end is dropped.
      if (i + 1 < line.size()) cur.push_back(line[++i]);
    } else if (c == ':') {
      fields.push_back(std::move(cur));
      // Needed because a string that was moved from has no defined content.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  fields.push_back(std::move(cur));
  return fields;
}

// Reads fields by position: in-use mark, name, signal, security and an optional channel. The order
// must match the field list that wifiScanHandler passes to nmcli.
std::vector<wifiNetwork> parseWiFiScan(std::string_view output) {
  std::map<std::string, wifiNetwork> bySSID;
  std::string text(output);
  for (std::size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, "\n");
  for (std::string_view raw : text::Lines(text)) {
    std::string_view line = text::Trim(raw);
    if (line.empty()) continue;
    auto f = splitNmcliEscaped(line);
    if (f.size() < 4) continue;
    wifiNetwork n;
    n.ssid = std::string(text::Trim(f[1]));
    // A hidden network has no name to show or to merge by, so it is passed over.
    if (n.ssid.empty() || n.ssid == "--") continue;
    std::string_view sig = text::Trim(f[2]);
    int v = 0;
    auto [end, ec] = std::from_chars(sig.data(), sig.data() + sig.size(), v);
    // The whole text must be a number. For "70x" from_chars stores 70 but stops at the "x", so the
    // end check turns the signal into 0.
    n.signal = (ec == std::errc() && end == sig.data() + sig.size() && !sig.empty()) ? v : 0;
    n.security = std::string(text::Trim(f[3]));
    if (n.security == "--") n.security = "Open";
    if (f.size() > 4) n.channel = std::string(text::Trim(f[4]));
    n.inUse = text::Trim(f[0]) == "*";
    // Several access points may share a name. The one in use wins even when weaker: 40 in use
    // stays ahead of 80 not in use. Between two of equal standing the stronger signal replaces the
    // weaker.
    auto it = bySSID.find(n.ssid);
    if (it == bySSID.end()) {
      bySSID.emplace(n.ssid, std::move(n));
    } else if ((n.inUse && !it->second.inUse) || (n.inUse == it->second.inUse && n.signal > it->second.signal)) {
      it->second = std::move(n);
    }
  }
  std::vector<wifiNetwork> out;
  for (auto& [ssid, n] : bySSID) out.push_back(std::move(n));
  // The network in use comes first, then stronger signals, then names, so equal signals keep a
  // fixed order.
  std::stable_sort(out.begin(), out.end(), [](const wifiNetwork& a, const wifiNetwork& b) {
    if (a.inUse != b.inUse) return a.inUse;
    if (a.signal != b.signal) return a.signal > b.signal;
    return a.ssid < b.ssid;
  });
  return out;
}

// Requires `adapters` to be filled already. The three seconds cover all commands and the web
// request together, so a slow nmcli leaves less time for what follows.
void networkStatus::readHeaderNetwork(const tasks::Context& parent, const NetworkProbe& probe) {
  const tasks::Context ctx = parent.withTimeout(3s);
  const platform::System& sys = *probe.sys;
  ip = probe.preferredAddress ? probe.preferredAddress() : PreferredLANAddress();

  struct Active {
    std::string uuid, device;
  };
  std::vector<Active> active;
  // A UUID contains no colon, so the first one separates it from the device. If the command fails
  // the list stays empty, no mode is found below, and ipMode and ipv4 are not set.
  if (auto out = nmcli(sys, ctx, {"-t", "-f", "UUID,DEVICE", "connection", "show", "--active"})) {
    for (std::string_view l : text::Lines(*out)) {
      auto colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      active.push_back({std::string(l.substr(0, colon)), std::string(text::Trim(l.substr(colon + 1)))});
    }
  }

  for (const networkAdapter& a : adapters) {
    if (ctx.done()) break;
    if ((a.kind != "ethernet" && a.kind != "wifi") || a.state == "down" || a.state == "no-link") continue;
    std::string matched;
    for (const std::string& cidr : a.addresses) {
      auto p = ip::ParsePrefix(cidr);
      if (p.ok() && p->addr().string() == ip) {
        matched = cidr;
        break;
      }
    }
    // With a preferred address known, just the adapter that carries it qualifies. Without one, an
    // adapter may qualify with no match, and its address is then read from nmcli further down.
    if (!ip.empty() && matched.empty()) continue;
    std::string uuid, mode;
    for (const Active& c : active) {
      if (c.device != a.name) continue;
      // A device can have more than one active connection; the first with method "auto" or
      // "manual" decides. A failed command equals neither and moves on to the next.
      auto method = nmcli(sys, ctx, {"-g", "ipv4.method", "connection", "show", "uuid", c.uuid});
      if (method == "auto") mode = "dynamic";
      else if (method == "manual") mode = "static";
      else continue;
      uuid = c.uuid;
      break;
    }
    if (mode.empty()) continue;
    storageadmin::IPv4Settings v;
    v.interface = a.name;
    v.profile = uuid;
    v.mode = mode;
    v.address = matched;
    if (auto out = nmcli(sys, ctx, {"-t", "--escape", "no", "-f", "IP4.ADDRESS,IP4.GATEWAY,IP4.DNS", "device", "show", a.name})) {
      for (std::string_view l : text::Lines(*out)) {
        auto colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = l.substr(0, colon);
        std::string value(text::Trim(l.substr(colon + 1)));
        if (value.empty() || value == "--") continue;
        if (key.starts_with("IP4.ADDRESS")) {
          // A matched address is kept. Otherwise the first reported one is used, and it also
          // becomes `ip` when it is a global unicast address.
          if (v.address.empty()) {
            v.address = value;
            auto p = ip::ParsePrefix(value);
            if (p.ok() && p->addr().isGlobalUnicast()) ip = p->addr().string();
          }
        } else if (key == "IP4.GATEWAY") {
          v.gateway = value;
        } else if (key.starts_with("IP4.DNS")) {
          // Created with the first server, so that the field stays absent, rather than an empty
          // list, when none is reported.
          if (!v.dns) v.dns.emplace();
          v.dns->push_back(value);
        }
      }
    }
    // Set together and followed by the end of the loop, so the mode and settings come from the
    // same adapter: the first, by name, that qualifies.
    ipMode = mode;
    ipv4 = v;
    break;
  }

  // NetworkManager's own verdict is preferred. A failed command or another answer such as
  // "unknown" falls through to a direct web request.
  const auto state = nmcli(sys, ctx, {"networking", "connectivity"}).value_or("");
  if (state == "full") {
    internet = "online";
  } else if (state == "none" || state == "limited") {
    internet = "offline";
  } else if (state == "portal") {
    internet = "sign-in";
  } else {
    internet = internetReachable(probe, ctx) ? "online" : "offline";
  }
}

http::Handler networkHandler(bool preview, std::function<std::string()> endpoint, NetworkProbe probe) {
  return [preview, endpoint = std::move(endpoint), probe = std::move(probe)](http::ResponseWriter& w, http::Request& r) {
    if (preview) {
      http::WriteJson(w, 200, previewStatus().toJson().line());
      return;
    }
    auto list = probe.interfaces();
    if (!list.ok()) {
      http::WriteJson(w, 503, json::Object().always("error", "Unable to read network interfaces.").line());
      return;
    }
    // The order matters: the adapters take their addresses from `interfaces`, and the header
    // summary in turn searches the adapters.
    networkStatus s;
    s.interfaces = lanAddresses(*list);
    s.adapters = networkAdapters(*list, s.interfaces, probe.sys->path(paths::SysClassNet));
    if (endpoint) s.pairingEndpoint = endpoint();
    // The summary runs several commands and perhaps a web request, so it is done just when asked
    // for by "?summary=header".
    if (r.path() == "/api/network" && r.query("summary") == "header") s.readHeaderNetwork(r.context(), probe);
    http::WriteJson(w, 200, s.toJson().line());
  };
}

http::Handler wifiScanHandler(bool preview, NetworkProbe probe) {
  return [preview, probe = std::move(probe)](http::ResponseWriter& w, http::Request& r) {
    if (preview) {
      std::vector<wifiNetwork> samples = {{"Home-WiFi", 96, "WPA2", "9", true},
                                          {"Guest-WiFi", 72, "WPA2", "9", false},
                                          {"Office-5G", 54, "WPA2", "36", false}};
      http::WriteJson(w, 200, json::Object().always("networks", samples).always("preview", true).line());
      return;
    }
    auto out = nmcli(*probe.sys, r.context().withTimeout(5s),
                     {"-t", "-f", "IN-USE,SSID,SIGNAL,SECURITY,CHAN", "dev", "wifi", "list"});
    // A failed scan is still answered with 200: the error text comes with an empty list, so
    // "networks" is present in either case. A scan that works but finds nothing gives the empty
    // list without an error.
    if (!out) {
      http::WriteJson(w, 200, json::Object()
                                  .always("error", "Wi-Fi scan unavailable on this adapter.")
                                  .always("networks", std::vector<wifiNetwork>{})
                                  .line());
      return;
    }
    http::WriteJson(w, 200, json::Object().always("networks", parseWiFiScan(*out)).line());
  };
}

std::vector<RouteRow> NetworkRows() {
  auto probeOf = [](RouterState& s) {
    NetworkProbe p;
    p.sys = &s.sys;
    // An interface reader from the options replaces the probe's default; without one the default
    // stays in place.
    if (s.options.netInterfaces) p.interfaces = s.options.netInterfaces;
    return p;
  };
  // The empty endpoint function means these routes add no pairing address outside preview.
  return {
      {RouteScope::Both, "GET /api/network", [probeOf](RouterState& s) { return networkHandler(s.preview, {}, probeOf(s)); }},
      {RouteScope::Both, "GET /api/network/wifi/scan",
       [probeOf](RouterState& s) { return wifiScanHandler(s.preview, probeOf(s)); }},
  };
}

}  // namespace vorn::backend
