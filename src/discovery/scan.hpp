#pragma once
// One bounded LAN scan over the appliance's own IPv4 networks: the multicast phase and
// the two unicast phases run side by side, their records are merged into one per address,
// given stable identifiers, completed by the vendor stream check and sorted by address.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/camera.hpp"
#include "errors/error.hpp"
#include "net/net.hpp"
#include "tasks/context.hpp"
#include "tasks/slots.hpp"

namespace vorn::discovery {

using IPv4 = std::array<std::uint8_t, 4>;

// A local network: the appliance's own address on it and the network's prefix.
struct Network {
  IPv4 address{};
  int prefix = 24;
  bool contains(const IPv4& a) const;
  bool operator==(const Network&) const = default;
};

std::string addressText(const IPv4& a);
// Dotted IPv4 text (also in its IPv4-mapped IPv6 form) as four bytes; false otherwise.
bool parseIPv4(std::string_view text, IPv4& out);

extern const ErrorKind NoLocalNetwork;  // "no active local IPv4 network"

// The qualifying networks of the system's interfaces; NoLocalNetwork when none.
Result<std::vector<Network>> localNetworks();
// The same rule over a given list: up, not loopback, private or link-local IPv4.
std::vector<Network> qualifyingNetworks(const std::vector<net::InterfaceAddress>& addresses);

// Host addresses for the unicast probes: each network narrowed to its /24 at most, without
// its network and broadcast address, the appliance's own address and repeats; at most 508.
inline constexpr std::size_t MaxCandidates = 508;
std::vector<IPv4> candidates(const std::vector<Network>& networks);

// Multicast records, then each unicast ONVIF record whose address no multicast ONVIF
// record with a service already covers.
std::vector<Camera> combineONVIFEndpoints(std::vector<Camera> multicast, const std::vector<Camera>& unicast);
// One record per address, in first-seen order, later records folded into the first.
std::vector<Camera> mergeCameras(const std::vector<Camera>& first, const std::vector<Camera>& second);
// Gives every record its identifier and sorts the list by address as numbers.
void identifyAndSort(std::vector<Camera>& devices);

// The whole scan; one at a time per `oneAtATime`, a token of capacity one that its caller
// owns (the scan that holds it is the only one running). Errors: the context's while
// waiting for the running scan, NoLocalNetwork.
Result<std::vector<Camera>> Scan(const tasks::Context& ctx, tasks::Slots& oneAtATime);

}  // namespace vorn::discovery
