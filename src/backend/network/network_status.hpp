#pragma once
// What the appliance's network looks like: local interfaces, adapters and their states,
// the pairing address, the header summary (address, assignment mode, gateway, DNS, Internet
// reachability) and the Wi-Fi networks in range. Reads the kernel, sysfs and nmcli; changes
// nothing.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/route_table.hpp"
#include "errors/error.hpp"
#include "http/handler.hpp"
#include "ip/address.hpp"
#include "ip/interfaces.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"
#include "storageadmin/protocol/request.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

using ip::InterfaceLister;
using ip::NetInterface;
using ip::ReadNetInterfaces;

struct lanInterface {
  std::string name;
  std::vector<std::string> addresses;
  json::Object toJson() const;
};

struct networkAdapter {
  std::string name;
  std::string kind = "network";     // "ethernet", "wifi" or "network"
  std::string state = "no-address";  // "connected", "no-address", "no-link" or "down"
  std::vector<std::string> addresses;
  json::Object toJson() const;
};

struct wifiNetwork {
  std::string ssid;
  int signal = 0;
  std::string security;
  std::string channel;
  bool inUse = false;
  json::Object toJson() const;
  bool operator==(const wifiNetwork&) const = default;
};

// Where the network readers look; tests point them at fakes.
struct NetworkProbe {
  const platform::System* sys = &platform::System::production();
  InterfaceLister interfaces = ReadNetInterfaces;
  // An HTTPS address that answers 204 No Content when the Internet is reachable.
  std::string connectivityURL = "https://connectivitycheck.gstatic.com/generate_204";
  std::string caFile;  // empty: the platform's trust store
  std::function<std::string()> preferredAddress;  // empty: PreferredLANAddress
};

struct networkStatus {
  std::vector<lanInterface> interfaces;
  std::vector<networkAdapter> adapters;
  std::string pairingEndpoint;
  bool preview = false;
  std::string internet;
  std::string ip;
  std::string ipMode;
  std::optional<storageadmin::IPv4Settings> ipv4;

  // Fills ip, ipMode, ipv4 and internet under one 3 s deadline derived from `ctx`.
  void readHeaderNetwork(const tasks::Context& ctx, const NetworkProbe& probe);
  json::Object toJson() const;
};

// Private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local unicast.
bool isLAN(const ip::Address& a);
std::vector<lanInterface> lanAddresses(const std::vector<NetInterface>& list);
Result<std::vector<lanInterface>> lanInterfaces();
// An empty sysfs root skips every file check.
std::vector<networkAdapter> networkAdapters(const std::vector<NetInterface>& list,
                                            const std::vector<lanInterface>& lan, const std::string& sysfsRoot);
// The LAN IPv4 address phones pair with, or "".
std::string PreferredLANAddress();

// The fields of one line of nmcli's terse output.
std::vector<std::string> splitNmcliEscaped(std::string_view line);
// The de-duplicated, sorted networks of `nmcli -t -f IN-USE,SSID,SIGNAL,SECURITY,CHAN dev wifi list`.
std::vector<wifiNetwork> parseWiFiScan(std::string_view output);

// GET /api/network (and the phone's GET /network, without an endpoint function).
http::Handler networkHandler(bool preview, std::function<std::string()> endpoint, NetworkProbe probe = {});
// GET /api/network/wifi/scan.
http::Handler wifiScanHandler(bool preview, NetworkProbe probe = {});

// The router's network rows, appended to its own rows.
std::vector<RouteRow> NetworkRows();

}  // namespace vorn::backend
