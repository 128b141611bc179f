// Field checks of the network changes: a Wi-Fi join and the IPv4 settings of one adapter.
#include <algorithm>

#include "ip/address.hpp"
#include "patterns/pattern.hpp"
#include "storageadmin/protocol/checks.hpp"
#include "storageadmin/protocol/network_commands.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::storageadmin {
namespace {

// Accepts 8 to 63 printable ASCII characters, space through tilde, so a key given as 64
// hexadecimal digits fails on length. The pattern is built on the first call and shared by later
// ones.
const patterns::Pattern& passphrasePattern() {
  static const patterns::Pattern re("^[ -~]{8,63}$");
  return re;
}

// A plain IPv4 address (not the mapped IPv6 form) that is global unicast.
std::optional<ip::Address> usable(std::string_view text) {
  // Text that does not parse and an address of the wrong kind both come back as nullopt, so the
  // gateway and DNS checks need one test.
  auto a = ip::ParseAddress(text);
  if (!a.ok() || !usableIPv4(*a)) return std::nullopt;
  return *a;
}

}  // namespace

// One leading character plus up to 14 more gives at most 15, the longest interface name Linux
// takes. The first must be a letter or digit, so the name cannot be read as an option.
bool validInterfaceName(std::string_view name) {
  static const patterns::Pattern re("^[A-Za-z0-9][A-Za-z0-9_.-]{0,14}$");
  return re.fullMatch(name);
}

bool usableIPv4(const ip::Address& a) {
  if (!a.is4()) return false;
  const auto b = a.as4();
  if (b == std::array<std::uint8_t, 4>{0, 0, 0, 0} || b == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
  return !a.isLoopback() && !a.isLinkLocalUnicast() && !a.isMulticast();
}

bool WiFi::valid() const {
  if (!validInterfaceName(interface)) return false;
  if (ssid.empty() || ssid.size() > 32) return false;
  if (std::any_of(ssid.begin(), ssid.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; })) return false;
  return passphrasePattern().fullMatch(password);
}

bool IPv4Settings::valid() const {
  if (!validInterfaceName(interface) || !IsUUID(profile)) return false;
  // An absent DNS list and an empty one count the same.
  const std::size_t servers = dns ? dns->size() : 0;
  if (mode == "dynamic") return address.empty() && gateway.empty() && servers == 0;
  if (mode != "static") return false;
  auto prefix = ip::ParsePrefix(address);
  if (!prefix.ok() || !usableIPv4(prefix->addr()) || prefix->bits() < 1 || prefix->bits() > 32) return false;
  if (servers > 3) return false;
  const ip::Prefix net = prefix->masked();
  if (prefix->isIPv4SubnetEdge()) return false;
  if (!gateway.empty()) {
    auto g = usable(gateway);
    if (!g || !net.contains(*g) || *g == prefix->addr()) return false;
  }
  if (dns)
    for (const std::string& d : *dns)
      if (!usable(d)) return false;
  return true;
}

}  // namespace vorn::storageadmin
