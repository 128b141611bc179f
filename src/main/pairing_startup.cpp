/*
 * Brings up the LAN side in stages: state directory, identity, device store and LAN listener must
 * all succeed, or startPairing logs the reason and returns null. The relayed listener is optional,
 * and its loss leaves the LAN service running. One Routes object, held by the returned
 * PairingSide, links the store, the approvals, the relay agent and both TLS servers, so it is
 * filled before the servers are built from it. The destructor stops the agent and the servers
 * before the members they use are destroyed.
 */
#include "main/pairing_startup.hpp"

#include "backend/cameras/camera_approvals.hpp"
#include "backend/remote/vorn_remote.hpp"
#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "backend/phone/phone_routes.hpp"
#include "backend/storage/storage_clear_approvals.hpp"
#include "backend/cloud/cloud_storage_qr.hpp"
#include "backend/cloud/vorn_cloud.hpp"
#include "backend/network/wifi_provision_approvals.hpp"
#include "backend/system/system_status.hpp"

#include "files/directories.hpp"
#include "ip/host_port.hpp"
#include "log/log.hpp"
#include "pairing/identity.hpp"
#include "pairing/store.hpp"
#include "platform/paths.hpp"

namespace vorn::main {
namespace {

void unavailable(const std::string& why) { log::Printf("LAN API unavailable: {}", why); }

}  // namespace

http::ServerOptions PeerServerOptions(PeerServer which) {
  http::ServerOptions so;
  so.readHeaderTimeout = std::chrono::seconds(5);
  so.readTimeout = std::chrono::seconds(10);
  // Replies through the relay get twice the LAN's time to be written, 30 seconds against 15.
  so.writeTimeout = std::chrono::seconds(which == PeerServer::Lan ? 15 : 30);
  so.idleTimeout = std::chrono::seconds(45);
  so.handshakeTimeout = std::chrono::seconds(5);
  so.maxHeaderBytes = 16384;
  so.maxConnections = PeerConnectionCap;
  // Any host of the LAN reaches the listener without a credential; the relayed one is
  // reached only through the relay agent's loopback connections, all from one address.
  if (which == PeerServer::Lan) so.maxUnfinishedPerPeer = 16;
  return so;
}

// The servers are shut down before the join because lanTask sits in lan->wait(), which would
// otherwise keep the join waiting. The join must come before the members go: the thread uses the
// server through a plain pointer, and destroying a joinable std::thread ends the process. Each
// pointer is tested because the relayed parts may be absent.
PairingSide::~PairingSide() {
  if (agent) agent->shutdown();
  if (remote) remote->shutdown();
  if (lan) lan->shutdown();
  if (lanTask.joinable()) lanTask.join();
}

std::string PairingEndpoint(const std::string& advertisedHost, const std::function<std::string()>& preferred,
                            const std::string& port) {
  std::string host = advertisedHost;
  // The callback is asked only when no host is advertised, and it may itself be an empty function.
  if (host.empty() && preferred) host = preferred();
  if (host.empty()) return "";
  return "https://" + ip::JoinHostPort(host, port);
}

std::unique_ptr<PairingSide> startPairing(const PairingSettings& given) {
  if (given.preview || given.address.empty()) return nullptr;
  // The LAN side's routers, the desktop bridge and the approvals share one set of services:
  // the entry point's, else one made here for them all.
  PairingSettings s = given;
  // Services made here are stored in the local copy of the options, so everything below that takes
  // s.options gets the same set; the caller's settings are not changed.
  if (!s.options.services) s.options.services = backend::BuildServices(backend::ServicesSettingsFor(s.options, false));
  const backend::Services& services = *s.options.services;
  if (s.state.empty()) {
    unavailable("missing private state directory");
    return nullptr;
  }
  // Comes before the identity and the store, which both live in this directory. Mode 0700 keeps
  // other users out of it.
  if (Status made = files::MakeDirectory(s.state, 0700, /*parents=*/true); !made) {
    unavailable(made.error().text());
    return nullptr;
  }
  auto identity = pairing::LoadIdentity(s.state + "/identity.seed");
  if (!identity) {
    unavailable(identity.error().text());
    return nullptr;
  }
  auto store = pairing::Store::Open(s.state + "/devices.sqlite");
  if (!store) {
    unavailable(store.error().text());
    return nullptr;
  }
  auto lanListener = http::ListenTcp(s.address);
  if (!lanListener) {
    (void)(*store)->Close();
    unavailable(lanListener.error().text());
    return nullptr;
  }
  // The port comes from the listener's address, not from the setting, so the advertised endpoint
  // names the port in use even if the setting asked for port 0.
  auto hp = ip::SplitHostPort(lanListener->address);
  std::string lanPort = hp ? hp->port : "";

  // The routes live inside this heap object, so their address stays valid when the unique_ptr is
  // returned. The desktop bridge and the content state are both given that address.
  auto side = std::make_unique<PairingSide>();
  side->lanAddress = lanListener->address;
  pairing::Routes& routes = side->routes;
  routes.store = *store;
  routes.fingerprint = identity->fingerprint;
  // Works out the endpoint at each call, so a LAN address that becomes known after the start is
  // picked up. It captures copies, since s ends with this function.
  routes.endpoint = [host = s.advertisedHost, preferred = s.preferredLANAddress, lanPort] {
    return PairingEndpoint(host, preferred, lanPort);
  };

  // Port 0 lets the system choose a free port; the agent is then told the resulting address.
  auto remoteListener = http::ListenTcp("127.0.0.1:0");
  if (!remoteListener) {
    log::Line("Remote viewing listener unavailable");
  } else {
    side->remoteAddress = remoteListener->address;
    side->agent = backend::StartVornRemote(s.state, remoteListener->address, routes.fingerprint, routes.store, s.remote);
    routes.remoteAccess = side->agent;
  }
  auto cameraApproval = std::make_shared<backend::CameraApprovals>(
      backend::ApplianceCameraApprovalSettings(*s.options.sys, services, routes.fingerprint, s.options.stateDirectory));
  routes.cameraApproval = cameraApproval;
  // Captures the shared pointer by value, so the approvals live as long as the handler that calls
  // them.
  routes.desktopCameraSetup = [cameraApproval](http::ResponseWriter& w, http::Request& r) { cameraApproval->Desktop(w, r); };
  routes.storageApproval = std::make_shared<backend::StorageClearApprovals>(
      backend::ApplianceStorageClearSettings(*s.options.sys, routes.fingerprint, routes.store, services.vault));
  routes.wifiProvision = std::make_shared<backend::WiFiProvisionApprovals>(
      backend::ApplianceWiFiProvisionSettings(*s.options.sys, routes.fingerprint));
  routes.cloudStorage = std::make_shared<backend::CloudStorageQRApprovals>(backend::ApplianceCloudStorageQRSettings(
      routes.fingerprint, s.options.cloud ? s.options.cloud->settings().service.host : std::string()));
  routes.screen = pairing::ScreenSettings{.displaySocket = s.options.sys->path(platform::paths::DisplaySocket)};
  // Without the UI files desktopWeb is left unset, and the rest of the pairing routes still work.
  if (s.ui) routes.desktopWeb = backend::HandlerForDesktopBridge(s.ui, false, &routes, s.options);

  side->content = std::make_unique<backend::RouterState>(s.options, false, s.ui, &routes);
  backend::RouterState* content = side->content.get();
  // Both servers get this function and so share one RouterState. The plain pointer is good while
  // side->content lives, which the destructor's shutdown order provides for.
  auto contentRoutes = [content](http::Router& r) { backend::ContentRoutes(r, *content); };

  backend::PhoneRouteSettings phone;
  phone.sys = s.options.sys;
  phone.stateDirectory = s.options.stateDirectory;
  phone.services = s.options.services;
  // Phone onboarding keeps sessions of its own; approval there is the phone's credential.
  phone.onboarding = std::make_shared<backend::CameraApprovals>(
      backend::ApplianceCameraApprovalSettings(*s.options.sys, services, "", s.options.stateDirectory));
  auto phoneRoutes = [phone](http::Router& r) { backend::PhoneRoutes(r, phone); };
  // The relayed peer gets this single health route in place of the phone routes, which go to the
  // LAN peer alone.
  auto healthRoutes = [phone](http::Router& r) {
    r.handle("GET /health/alerts", backend::healthAlertsHandler(*phone.sys, false, phone.stateDirectory));
  };

  if (remoteListener) {
    side->remote = std::make_unique<http::Server>(pairing::RemotePeer(routes, contentRoutes, healthRoutes),
                                                  PeerServerOptions(PeerServer::Relayed));
    // release() gives up ownership of the descriptor, so the listener object will not close it as
    // well. If serving fails, the server and its address are dropped together and the start goes
    // on.
    if (Status st = side->remote->serveListenerTls(remoteListener->fd.release(), identity->tls); !st) {
      log::Line("Remote viewing listener unavailable");
      side->remote.reset();
      side->remoteAddress.clear();
    }
  }

  side->lan = std::make_unique<http::Server>(pairing::Peer(routes, contentRoutes, phoneRoutes),
                                             PeerServerOptions(PeerServer::Lan));
  http::Server* lan = side->lan.get();
  log::Printf("Korvel Vorn LAN API listening on {}", side->lanAddress);
  // The result is handed to the thread rather than returned: after a failure the thread logs it at
  // once and ends, and otherwise it waits for the server to stop and logs that.
  Status serving = lan->serveListenerTls(lanListener->fd.release(), identity->tls);
  side->lanTask = std::thread([lan, serving] {
    Status st = serving ? lan->wait() : serving;
    log::Printf("LAN service stopped: {}", st ? std::string("http: Server closed") : st.error().text());
  });
  return side;
}

}  // namespace vorn::main
