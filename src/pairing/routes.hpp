#pragma once
// The LAN side's wiring and the handlers of the paired API: the LAN server's (native apps on
// the local network, over TLS) and the read-only relayed one (loopback, for the relay agent).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/handler.hpp"
#include "http/router.hpp"
#include "pairing/screen_shares.hpp"
#include "pairing/store.hpp"

namespace vorn::pairing {

inline constexpr char ProductName[] = "Korvel Vorn";

// The paired device that authenticated a request, as the handlers behind the bearer check
// see it; nothing on a request the check did not pass.
void AttachDevice(http::Request& r, const PairedDevice& device);
std::optional<PairedDevice> AttachedDevice(const http::Request& r);

// The relay agent as the paired API sees it.
class RemoteAccessAgent {
 public:
  virtual ~RemoteAccessAgent() = default;
  // Writes the whole answer to an enrolment request of `device`.
  virtual void Enroll(http::ResponseWriter& w, http::Request& r, const PairedDevice& device) = 0;
  // Forgets the device's relay capability and closes its relayed sessions.
  virtual void Revoke(const std::string& deviceId) = 0;
};

// The phone's side of an approval kind: its actions on a scanned session.
class ApprovalPeer {
 public:
  virtual ~ApprovalPeer() = default;
  virtual void Peer(http::ResponseWriter& w, http::Request& r) = 0;
};

// The recordings-clearing kind also lists its open requests.
class StorageApproval : public ApprovalPeer {
 public:
  virtual void Pending(http::ResponseWriter& w, http::Request& r) = 0;
};

// Absent members leave their routes unmounted.
struct Routes {
  std::shared_ptr<RemoteAccessAgent> remoteAccess;
  std::shared_ptr<Store> store;
  // The advertised LAN base address ("https://192.168.1.20:8443"); empty when unknown.
  std::function<std::string()> endpoint;
  std::string fingerprint;
  // The dashboard as a paired desktop sees it.
  http::Handler desktopWeb;
  std::shared_ptr<StorageApproval> storageApproval;
  std::shared_ptr<ApprovalPeer> cameraApproval;
  std::shared_ptr<ApprovalPeer> wifiProvision;
  std::shared_ptr<ApprovalPeer> cloudStorage;
  // Camera setup for devices paired as desktops, below /v1/desktop/cameras/setup/.
  http::Handler desktopCameraSetup;
  // Remote screen sharing with paired desktops; each LAN handler keeps its own sessions.
  std::optional<ScreenSettings> screen;
};

// Registers routes on an empty router (the content routes, the phone's management routes).
using RouteRegistrar = std::function<void(http::Router&)>;

// The LAN server's handler. `phoneOnly` may be empty: the management mounts are then left out.
http::Handler Peer(const Routes& routes, const RouteRegistrar& readOnly, const RouteRegistrar& phoneOnly);
// The relayed server's handler: GET and HEAD only. `healthOnly` may be empty.
http::Handler RemotePeer(const Routes& routes, const RouteRegistrar& readOnly, const RouteRegistrar& healthOnly);

// The shared revocation answer for the device in the path value "id".
void Revoke(const Routes& routes, http::ResponseWriter& w, http::Request& r);

// The offer as the API and the pairing codes carry it.
struct OfferResponse {
  std::string endpoint;
  std::string fingerprint;
  std::string token;
  std::string exchange;
  int expiresIn = OfferLifetimeSeconds;
  json::Object toJson() const {
    return json::Object()
        .always("endpoint", endpoint)
        .always("fingerprint", fingerprint)
        .always("token", token)
        .whenNotEmpty("exchange", exchange)
        .always("expiresIn", expiresIn);
  }
};

}  // namespace vorn::pairing
