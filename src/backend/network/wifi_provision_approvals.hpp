#pragma once
// Joining a Wi-Fi network with the password typed on a paired phone: the dashboard shows a QR
// and polls, the phone approves with the network name and password (or declines), and the
// poll that finds the approval hands one Wi-Fi request to the privileged helper. The password
// never passes through the dashboard and is dropped from the session as soon as it is used.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/appliance_admin.hpp"
#include "backend/core/phone_approvals.hpp"
#include "backend/core/route_table.hpp"
#include "pairing/routes.hpp"

namespace vorn::backend {

struct WiFiProvisionSettings {
  std::string fingerprint;  // "preview" in preview mode
  bool preview = false;
  // Sends one request to the helper (sendApplianceAdmin: it moves the write deadline first).
  std::function<AdminOutcome(http::ResponseWriter&, const storageadmin::Request&)> send;
  std::shared_ptr<ApprovalTime> time = ApprovalTime::real();
};

class WiFiProvisionApprovals final : public pairing::ApprovalPeer {
 public:
  explicit WiFiProvisionApprovals(WiFiProvisionSettings settings);

  // The dashboard's routes (local appliance only).
  void start(http::ResponseWriter& w, http::Request& r);
  void result(http::ResponseWriter& w, http::Request& r);
  void cancel(http::ResponseWriter& w, http::Request& r);

  // The phone's routes below /v1/pair/wifi-provision/.
  void Peer(http::ResponseWriter& w, http::Request& r) override;

 private:
  struct Session : ApprovalSession {
    std::string adapter;
    std::string ssid;
    std::string password;  // only between the phone's approval and the run
  };

  WiFiProvisionSettings s_;
  ApprovalSessions<Session> sessions_;
};

// The running appliance's settings: the helper through the seam's socket.
WiFiProvisionSettings ApplianceWiFiProvisionSettings(const platform::System& sys, std::string fingerprint);
// Preview mode's sessions: nothing reaches the helper.
WiFiProvisionSettings PreviewWiFiProvisionSettings();

// The dashboard's Wi-Fi QR rows; registered only while the LAN side offers the kind.
// Dashboard routes of this kind: the local appliance only.
extern const RouteAccess WiFiProvisionAccess;
const std::vector<RouteRow>& WiFiProvisionRows();

}  // namespace vorn::backend
