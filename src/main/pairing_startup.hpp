#pragma once
// The LAN side of the dashboard server: the identity, the device store, the paired LAN API
// on its TLS listener and the read-only relayed copy on a loopback TLS listener. A failure
// here is logged and leaves the dashboard running without pairing.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "backend/core/route_table.hpp"
#include "backend/remote/vorn_remote.hpp"
#include "http/server.hpp"
#include "pairing/routes.hpp"

namespace vorn::main {

struct PairingSettings {
  std::shared_ptr<const http::FileSystem> ui;  // may be null: no desktop bridge
  std::string address;                         // flag lan
  std::string advertisedHost;                  // flag lan-host
  std::string state;                           // flag pairing-state
  bool preview = false;
  backend::DashboardOptions options;
  // The appliance's LAN IPv4 address when no host is advertised; may be empty.
  std::function<std::string()> preferredLANAddress;
  // The relay agent's service and relay addresses (built in; tests point them elsewhere).
  backend::VornRemoteSettings remote;
};

// What keeps running after a successful start; lives as long as the process.
struct PairingSide {
  pairing::Routes routes;
  std::unique_ptr<backend::RouterState> content;  // the content routes' state of both peers
  std::unique_ptr<http::Server> lan;
  std::unique_ptr<http::Server> remote;
  std::string lanAddress;
  std::string remoteAddress;  // empty when the relayed listener could not be opened
  std::shared_ptr<backend::VornRemote> agent;  // null with the relayed listener
  std::thread lanTask;
  ~PairingSide();
};

// The two TLS servers of the LAN side. Each has its own connection cap, apart from the
// loopback dashboard's, so a flood on the LAN never takes the kiosk's slots.
enum class PeerServer { Lan, Relayed };
inline constexpr int PeerConnectionCap = 256;
http::ServerOptions PeerServerOptions(PeerServer which);

// Null when the LAN side does not run (preview, no address, or a logged failure).
std::unique_ptr<PairingSide> startPairing(const PairingSettings& settings);

// "https://" + host + ":" + port, the host bracketed when it holds ":"; the advertised host,
// else the preferred address; empty when there is neither.
std::string PairingEndpoint(const std::string& advertisedHost, const std::function<std::string()>& preferred,
                            const std::string& port);

}  // namespace vorn::main
