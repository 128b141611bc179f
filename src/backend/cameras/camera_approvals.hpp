#pragma once
// Camera changes started at the appliance's screen and approved on a paired phone: adding a
// camera, changing its source or installation status, deleting it. The approved change is
// sent to the privileged helper once, by the dashboard poll that asks for it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/appliance_admin.hpp"
#include "backend/core/phone_approvals.hpp"
#include "backend/core/route_table.hpp"
#include "discovery/camera.hpp"
#include "discovery/nearby.hpp"
#include "tasks/slots.hpp"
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

// One "Connect device" job: the scanned device and the owner's login for it.
struct deviceOnboarding {
  discovery::Camera device;
  std::string username;
  std::string password;
};

struct CameraApprovalSettings {
  std::string fingerprint;
  // Sends one request to the helper (sendApplianceAdmin: it moves the write deadline first).
  std::function<AdminOutcome(http::ResponseWriter&, const storageadmin::Request&)> send;
  std::shared_ptr<ApprovalTime> time = ApprovalTime::real();
  // Smart setup and onboarding: the seam (ffmpeg, systemctl, /run), the state directory of
  // the camera inventory, the scan cache (the services' one; it outlives the approvals).
  const platform::System* sys = &platform::System::production();
  std::string stateDirectory;
  discovery::NearbyCache* nearby = nullptr;
  // Single-channel setups probing at once, and onboarding jobs connecting at once: two each,
  // shared by every approvals object of the process through the services.
  std::shared_ptr<tasks::Slots> setupSlots = std::make_shared<tasks::Slots>(2);
  std::shared_ptr<tasks::Slots> onboardingSlots = std::make_shared<tasks::Slots>(2);
  // One helper exchange from a background job, with no answer to move.
  std::function<AdminOutcome(const storageadmin::Request&)> execute;
  // Keeps a device with at least one connected channel among the bound devices; an error
  // makes the job say the group could not be saved. Unset: nothing is kept.
  std::function<Status(const discovery::Camera&)> rememberConnectedDevice;
  // The whole time a job may connect channels.
  std::chrono::seconds onboardingBudget{480};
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

  // POST /api/cameras/smart-setup (local appliance only, the dashboard's owner).
  void localSmartSetup(http::ResponseWriter& w, http::Request& r);
  // One channel of a scanned device proved by probes, then offered for approval; all
  // channels go to device onboarding.
  void smartSetup(http::ResponseWriter& w, http::Request& r, const ApprovalOwner& owner);
  // A paired desktop's setup, below /v1/desktop/cameras/setup/.
  void Desktop(http::ResponseWriter& w, http::Request& r);

  // "Connect device": approved at once for a phone, offered as a QR on the dashboard.
  void startDeviceOnboarding(http::ResponseWriter& w, http::Request& r, bool phone, const ApprovalOwner& owner,
                             const std::string& deviceID, const std::string& username, const std::string& password);
  // The phone's two onboarding routes (owner: its credential).
  void phoneOnboardingStart(http::ResponseWriter& w, http::Request& r);
  void phoneOnboardingResult(http::ResponseWriter& w, http::Request& r);

  // Every channel of the device probed and saved within the job's budget (and `ctx`);
  // `progress` hears a text before each channel.
  storageadmin::Result connectDevice(const tasks::Context& ctx, const deviceOnboarding& job,
                                     const std::function<void(const std::string&)>& progress);

 private:
  struct Session : ApprovalSession {
    cameraApprovalDetails details;
    std::optional<storageadmin::Request> request;
    std::shared_ptr<deviceOnboarding> onboarding;
  };
  void offerApproval(http::ResponseWriter& w, std::shared_ptr<Session> session);
  void runOnboarding(const std::string& token, std::shared_ptr<Session> session, std::shared_ptr<deviceOnboarding> job);
  // The device of the last scan (else of a new one) with this id, at the address the
  // request says its page showed when it says one.
  std::optional<discovery::Camera> findDevice(const tasks::Context& ctx, const std::string& id, std::string_view shown);
  AdminOutcome execute(const storageadmin::Request& request);

  CameraApprovalSettings s_;
  ApprovalSessions<Session> sessions_;
  // Running onboarding jobs; declared last, so they are stopped and joined first.
  struct Job {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex jobsMu_;
  std::vector<Job> jobs_;
};

// The running appliance's settings: the helper through the seam's socket.
// The scan cache, the slots and the bound-store lock are the services' (kept alive by the
// settings' functions where they hold them).
CameraApprovalSettings ApplianceCameraApprovalSettings(const platform::System& sys, const Services& services,
                                                      std::string fingerprint, std::string stateDirectory = "");

// The dashboard's camera-approval rows; registered only while the LAN side offers the kind.
// Dashboard routes of this kind: the local appliance only.
extern const RouteAccess CameraApprovalAccess;
const std::vector<RouteRow>& CameraApprovalRows();

}  // namespace vorn::backend
