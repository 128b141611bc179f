#pragma once
// The multicast phase of a scan: one UDP socket on the discovery port, WS-Discovery (both
// namespaces, both device types), SADP and DHIP searches on every local network, and
// 2.8 s of listening in which each acceptable reply becomes a record.
#include <string>
#include <string_view>
#include <vector>

#include "discovery/camera.hpp"
#include "discovery/scan.hpp"

namespace vorn::discovery {

inline constexpr int Port = 37020;
inline constexpr std::size_t ReceiveBuffer = 32768;
inline constexpr std::size_t MaxMulticastRecords = 128;

// A WS-Discovery probe's message identifier with its discovery namespace.
struct ProbeID {
  std::string messageID;
  std::string discoveryNamespace;
};

// What one phase sends: four WS-Discovery probes, the SADP inquiry and the DHIP search.
struct Probes {
  std::string inquiry;  // upper-case UUID
  std::vector<ProbeID> ids;
  std::vector<std::string> wsDiscovery;
  std::string sadp;
  std::string dhip;
};
Probes newProbes();
std::string dahuaProbe();

struct Reply {
  Camera device;
  bool ok = false;
};
Reply sadpReply(std::string_view data, std::string_view inquiry, const IPv4& sender);
Reply dahuaReply(std::string_view data, const IPv4& sender);
std::vector<Camera> parseReply(std::string_view data, const std::vector<ProbeID>& ids, const IPv4& sender);

// Adds the records of one datagram to `out` unless their address and protocol were seen;
// the datagram is dropped when it filled the buffer or its sender is not allowed.
struct Collected {
  std::vector<Camera> records;
  std::vector<std::string> keys;
  bool add(const Camera& c, std::string_view protocol);
};
void acceptDatagram(std::string_view data, bool filledBuffer, const IPv4& sender, bool allowed, const Probes& probes,
                    Collected& collected);

std::vector<Camera> scanMulticast(const tasks::Context& ctx, const std::vector<Network>& networks);

}  // namespace vorn::discovery
