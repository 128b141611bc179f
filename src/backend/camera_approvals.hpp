#pragma once
// Camera changes started at the appliance's screen and approved on a paired phone: adding a
// camera, changing its source or installation status, deleting it. The approved change is
// sent to the privileged helper once, by the dashboard poll that asks for it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/appliance_admin.hpp"
#include "backend/phone_approvals.hpp"
#include "backend/router.hpp"
#include "pairing/routes.hpp"

namespace vorn::backend {

// What the phone shows.
struct cameraApprovalDetails {
  std::string camera;
  std::string address;  // host and port of the RTSP address, never its login
  bool editSource = false;
  bool editInstallation = false;
  std::optional<bool> notInstalled;
  json::Object toJson() const;
};

struct CameraApprovalSettings {
  std::string fingerprint;
  // Sends one request to the helper (sendApplianceAdmin: it moves the write deadline first).
  std::function<AdminOutcome(http::ResponseWriter&, const storageadmin::Request&)> send;
  std::shared_ptr<ApprovalTime> time = ApprovalTime::real();
};

class CameraApprovals final : public pairing::ApprovalPeer {
 public:
  explicit CameraApprovals(CameraApprovalSettings settings);

  // The dashboard's routes (local appliance only).
  void start(http::ResponseWriter& w, http::Request& r);
  void result(http::ResponseWriter& w, http::Request& r);
  void cancel(http::ResponseWriter& w, http::Request& r);

  // The phone's routes below /v1/pair/camera-approval/.
  void Peer(http::ResponseWriter& w, http::Request& r) override;

  void startApproval(http::ResponseWriter& w, const storageadmin::Camera& camera, const ApprovalOwner& owner);
  void pollApproval(http::ResponseWriter& w, http::Request& r, const ApprovalOwner& owner);
  void cancelApproval(http::ResponseWriter& w, http::Request& r, const ApprovalOwner& owner);

 private:
  struct Session : ApprovalSession {
    cameraApprovalDetails details;
    std::optional<storageadmin::Request> request;
  };
  void offerApproval(http::ResponseWriter& w, std::shared_ptr<Session> session);

  CameraApprovalSettings s_;
  ApprovalSessions<Session> sessions_;
};

// The running appliance's settings: the helper through the seam's socket.
CameraApprovalSettings ApplianceCameraApprovalSettings(const platform::System& sys, std::string fingerprint);

// The dashboard's camera-approval rows; registered only while the LAN side offers the kind.
const std::vector<RouteRow>& CameraApprovalRows();

}  // namespace vorn::backend
