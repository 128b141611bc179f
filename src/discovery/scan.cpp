/*
 * Scans the local networks for cameras and reduces what three concurrent probes find to one sorted
 * list. Scan() waits for its slot, reads the interfaces, runs the probes over the same networks,
 * then joins the ONVIF results, folds in the RTSP ones, assigns ids and checks vendor streams. The
 * order matters: ids depend on how many records claim an identity, so records of one address must
 * be merged first, and the vendor check needs the merged Vendor and one record per address.
 */
#include "discovery/scan.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include "crypto/sha256.hpp"
#include "discovery/multicast.hpp"
#include "discovery/unicast.hpp"
#include "ip/address.hpp"
#include "tasks/slots.hpp"

namespace vorn::discovery {

const ErrorKind NoLocalNetwork{"no active local IPv4 network"};

namespace {

using namespace std::chrono_literals;

std::uint32_t toNumber(const IPv4& a) {
  return std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 | std::uint32_t(a[2]) << 8 | a[3];
}
IPv4 fromNumber(std::uint32_t n) { return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)}; }
// Both ends are handled apart because shifting a 32-bit value by 32 or by a negative count is
// undefined. For /24, 1 << 8 is 256, less one is 255, and its complement is 0xffffff00.
std::uint32_t maskOf(int prefix) { return prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1); }

bool hasProtocol(const Camera& c, std::string_view p) {
  return std::find(c.Protocols.begin(), c.Protocols.end(), p) != c.Protocols.end();
}

// Folds a later record for the same address into the base.
void fold(Camera& base, const Camera& later) {
  // Name and kind move together with the vendor, so a vendor keeps the description that was
  // reported with it.
  if (base.Vendor.empty() && !later.Vendor.empty()) {
    base.Name = later.Name;
    base.Kind = later.Kind;
    base.Vendor = later.Vendor;
  }
  if (base.Model.empty()) base.Model = later.Model;
  if (base.WebURL.empty()) base.WebURL = later.WebURL;
  if (!base.Activated) base.Activated = later.Activated;
  if (base.ManagementPort == 0) base.ManagementPort = later.ManagementPort;
  if (base.identity.empty()) base.identity = later.identity;
  if (base.Channels == 0 && later.Channels > 0) base.Channels = later.Channels;
  if (!later.Service.empty()) {
    base.Service = later.Service;
    base.SecureService = later.SecureService;
  }
  // A later record that lists RTSP overrides the port; Scan() passes the RTSP probe's records
  // second, so the port that answered wins.
  if (later.RTSPPort != 0 && (base.RTSPPort == 0 || hasProtocol(later, "RTSP"))) base.RTSPPort = later.RTSPPort;
  for (const std::string& p : later.Protocols)
    if (!hasProtocol(base, p)) base.Protocols.push_back(p);
  base.NeedsLogin = base.NeedsLogin || later.NeedsLogin;
}

}  // namespace

bool Network::contains(const IPv4& a) const {
  const std::uint32_t m = maskOf(prefix);
  return (toNumber(a) & m) == (toNumber(address) & m);
}

std::string addressText(const IPv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

bool parseIPv4(std::string_view text, IPv4& out) {
  auto a = ip::ParseAddress(text);
  if (!a || !a->zone().empty()) return false;
  ip::Address u = a->unmap();
  if (!u.is4()) return false;
  out = u.as4();
  return true;
}

std::vector<Network> qualifyingNetworks(const std::vector<net::InterfaceAddress>& addresses) {
  std::vector<Network> out;
  for (const net::InterfaceAddress& ia : addresses) {
    if (!ia.up || ia.loopback) continue;
    ip::Address a = ip::Address::From4(ia.address);
    if (!a.isPrivate() && !(ia.address[0] == 169 && ia.address[1] == 254)) continue;
    out.push_back(Network{ia.address, ia.prefix});
  }
  return out;
}

Result<std::vector<Network>> localNetworks() {
  auto addresses = net::InterfaceAddresses();
  if (!addresses) return Error("no active local IPv4 network", &NoLocalNetwork);
  auto out = qualifyingNetworks(*addresses);
  if (out.empty()) return Error("no active local IPv4 network", &NoLocalNetwork);
  return out;
}

std::vector<IPv4> candidates(const std::vector<Network>& networks) {
  std::vector<IPv4> out;
  std::set<std::uint32_t> seen;
  for (const Network& n : networks) {
    // A wider network shrinks to the /24 around its own address: a /16 is probed only at hosts 1
    // to 254 of that block.
    const int prefix = std::clamp(n.prefix, 24, 32);
    const std::uint32_t mask = maskOf(prefix);
    const std::uint32_t own = toNumber(n.address);
    std::uint32_t first = own & mask, last = first | ~mask;
    // A /31 or /32 has no network or broadcast address to leave out, so its one or two addresses
    // stay.
    if (last - first + 1 > 2) {
      ++first;
      --last;
    }
    // The counter is 64 bits wide because a 32-bit one would wrap after 0xffffffff and never
    // exceed such a last.
    for (std::uint64_t h = first; h <= last; ++h) {
      if (out.size() >= MaxCandidates) return out;
      if (h == own || !seen.insert(std::uint32_t(h)).second) continue;
      out.push_back(fromNumber(std::uint32_t(h)));
    }
  }
  return out;
}

std::vector<Camera> combineONVIFEndpoints(std::vector<Camera> multicast, const std::vector<Camera>& unicast) {
  std::set<std::string> covered;
  // A multicast record without a service does not cover its address; the unicast record is then
  // appended, and fold() later takes its service.
  for (const Camera& c : multicast)
    if (!c.Service.empty() && hasProtocol(c, "ONVIF")) covered.insert(c.Address);
  for (const Camera& c : unicast)
    if (!covered.count(c.Address)) multicast.push_back(c);
  return multicast;
}

std::vector<Camera> mergeCameras(const std::vector<Camera>& first, const std::vector<Camera>& second) {
  std::vector<Camera> out;
  auto take = [&](const Camera& c) {
    for (Camera& base : out)
      if (base.Address == c.Address) return fold(base, c);
    out.push_back(c);
  };
  for (const Camera& c : first) take(c);
  for (const Camera& c : second) take(c);
  return out;
}

void identifyAndSort(std::vector<Camera>& devices) {
  // An identity is only the device's word: when two addresses claim one, either may be an
  // impostor, so neither gets the id (nor the login) meant for the device it names.
  std::map<std::string, int> claims;
  for (const Camera& c : devices)
    if (!c.identity.empty()) ++claims[c.identity];
  for (Camera& c : devices) {
    if (!c.identity.empty() && claims[c.identity] > 1) {
      c.Ambiguous = true;
      c.identity.clear();
    }
    c.ID = crypto::Sha256Hex(c.identity.empty() ? "address:" + c.Address : c.identity);
  }
  // Comparing parsed addresses puts host 9 before host 10, which text order would reverse.
  // Addresses that do not parse compare as a default Address.
  std::stable_sort(devices.begin(), devices.end(), [](const Camera& x, const Camera& y) {
    auto a = ip::ParseAddress(x.Address), b = ip::ParseAddress(y.Address);
    ip::Address ax = a ? *a : ip::Address(), bx = b ? *b : ip::Address();
    return ax < bx;
  });
}

Result<std::vector<Camera>> Scan(const tasks::Context& ctx, tasks::Slots& oneAtATime) {
  auto lease = oneAtATime.take(ctx);
  if (!lease) return lease.error();
  auto networks = localNetworks();
  if (!networks) return networks.error();

  // The 8 s start after the wait for the slot, so queueing does not shorten the scan.
  const tasks::Context scan = ctx.withTimeout(8s);
  const tasks::Context rtspCtx = scan.withTimeout(7s), onvifCtx = scan.withTimeout(7s);
  // The tasks use locals by reference; futures from std::async wait in their destructors, so those
  // locals outlive the tasks on every path.
  auto rtsp = std::async(std::launch::async, [&] { return scanRTSP(rtspCtx, *networks); });
  auto multicast = std::async(std::launch::async, [&] { return scanMulticast(scan, *networks); });
  auto onvif = std::async(std::launch::async, [&] { return scanONVIFEndpoints(onvifCtx, *networks); });

  std::vector<Camera> combined = combineONVIFEndpoints(multicast.get(), onvif.get());
  std::vector<Camera> merged = mergeCameras(combined, rtsp.get());
  identifyAndSort(merged);
  checkVendorStreams(scan, merged);
  return merged;
}

}  // namespace vorn::discovery
