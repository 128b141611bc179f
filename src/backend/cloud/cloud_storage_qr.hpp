#pragma once
// Linking the cloud storage account from a paired phone: the dashboard shows a QR, the phone
// fetches a setup code for the owner's account from the maker's service and hands it over,
// and the dashboard polls until the link has been made (or the phone declined).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/core/phone_approvals.hpp"
#include "backend/core/route_table.hpp"
#include "pairing/routes.hpp"

namespace vorn::backend {

class vornCloud;

inline constexpr ApprovalKind CloudStorageKind{"cloud-storage", std::chrono::seconds(180), 12};

struct CloudStorageQRSettings {
  std::string fingerprint;  // "preview" in preview mode
  // The maker's cloud service host: the phone is sent its allocation and plan pages.
  std::string cloudHost;
  std::shared_ptr<ApprovalTime> time = ApprovalTime::real();
};

class CloudStorageQRApprovals final : public pairing::ApprovalPeer {
 public:
  explicit CloudStorageQRApprovals(CloudStorageQRSettings settings);

  // Binds the process's cloud link; until then an allocation answers 503.
  void SetCloud(std::shared_ptr<vornCloud> link);

  // The dashboard's routes (local appliance only).
  void start(http::ResponseWriter& w, http::Request& r);
  void result(http::ResponseWriter& w, http::Request& r);
  void cancel(http::ResponseWriter& w, http::Request& r);

  // The phone's routes below /v1/pair/cloud-storage/.
  void Peer(http::ResponseWriter& w, http::Request& r) override;

 private:
  struct Session : ApprovalSession {
    std::string errMsg;
    json::Object answer;  // the result of a done session
  };
  void allocate(http::ResponseWriter& w, const std::shared_ptr<Session>& session, vornCloud& link,
                std::string_view code);

  const CloudStorageQRSettings s_;
  std::shared_ptr<vornCloud> cloud_;  // under sessions_.mutex()
  ApprovalSessions<Session> sessions_;
};

// The LAN side's settings for the running appliance; preview mode's has no link ever.
CloudStorageQRSettings ApplianceCloudStorageQRSettings(std::string fingerprint, std::string cloudHost);
CloudStorageQRSettings PreviewCloudStorageQRSettings();

// The dashboard's rows of this kind: the local appliance only.
extern const RouteAccess CloudStorageQRAccess;
const std::vector<RouteRow>& CloudStorageQRRows();

}  // namespace vorn::backend
