#pragma once
// Clearing every saved recording, only after a paired phone approved: the dashboard starts
// a request and polls it, the phone approves or declines, and the poll that finds the
// approval asks the privileged helper once.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/appliance_admin.hpp"
#include "backend/users/audit_log.hpp"
#include "backend/core/phone_approvals.hpp"
#include "backend/core/route_table.hpp"
#include "pairing/routes.hpp"
#include "pairing/store.hpp"

namespace vorn::backend {

inline constexpr char StorageClearSummary[] =
    "Erase all saved CCTV recordings (Korvel Vorn OS, AI models & settings remain intact).";

struct StorageClearSettings {
  std::string fingerprint;                // "preview" in preview mode
  std::shared_ptr<pairing::Store> store;  // absent in preview mode
  bool preview = false;
  // The helper exchange (executeApplianceAdmin); its caller has already moved the write deadline.
  std::function<AdminOutcome(const storageadmin::Request&)> executor;
  std::chrono::milliseconds writeDeadline{45000};
  // recordAuditEvent with role ADMIN and target "recordings".
  std::function<void(std::string_view actor, std::string_view action, const AuditDetails&)> audit;
  std::shared_ptr<ApprovalTime> time = ApprovalTime::real();
};

class StorageClearApprovals final : public pairing::StorageApproval {
 public:
  explicit StorageClearApprovals(StorageClearSettings settings);

  // The dashboard's routes.
  void start(http::ResponseWriter& w, http::Request& r);
  void result(http::ResponseWriter& w, http::Request& r);
  void cancel(http::ResponseWriter& w, http::Request& r);

  // The phone's.
  void Peer(http::ResponseWriter& w, http::Request& r) override;
  void Pending(http::ResponseWriter& w, http::Request& r) override;

  // The helper request run after an approval.
  static storageadmin::Request clearRequest();

 private:
  struct Session : ApprovalSession {};
  void audit(std::string_view actor, std::string_view action, const AuditDetails& details);

  StorageClearSettings s_;
  ApprovalSessions<Session> sessions_;
};

// The settings of the running appliance: the helper through its socket, the vault's audit log.
// Preview mode's sessions: nothing reaches the helper or the audit log.
StorageClearSettings PreviewStorageClearSettings();

// The audit rows go to `vault` (the services' one).
StorageClearSettings ApplianceStorageClearSettings(const platform::System& sys, std::string fingerprint,
                                                  std::shared_ptr<pairing::Store> store,
                                                  std::shared_ptr<ForensicVault> vault);

// The dashboard's clear-approval rows; registered only while the LAN side offers the kind.
// Dashboard routes of this kind: the local appliance only.
extern const RouteAccess StorageClearAccess;
const std::vector<RouteRow>& StorageClearRows();

}  // namespace vorn::backend
