#pragma once
// The background task that follows cameras whose address changed: it notices cameras that
// stay offline, scans the LAN, asks the privileged helper to move each affected camera to
// where its device now answers, and re-points the bound devices after a move.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/core/appliance_admin.hpp"
#include "backend/core/services.hpp"
#include "backend/cameras/camera_inventory.hpp"
#include "discovery/nearby.hpp"
#include "ip/address.hpp"
#include "platform/system.hpp"
#include "storageadmin/protocol/request.hpp"
#include "tasks/context.hpp"
#include "tasks/group.hpp"

namespace vorn::backend {

// Camera name -> when a pass first saw it offline.
using OfflineTable = std::map<std::string, tasks::Clock::time_point>;

struct CameraIPReconcilerOptions {
  const platform::System* sys = &platform::System::production();
  std::string stateDirectory;  // the bound devices' directory; "" reads none
  // The configured cameras; empty means cameraInventory.
  std::function<Result<std::vector<liveCamera>>()> inventory;
  discovery::NearbyCache* nearby = nullptr;  // the services' scan cache, which outlives the task
  // The bound-device writers' lock (the services' one in the dashboard).
  std::shared_ptr<std::mutex> boundStore = std::make_shared<std::mutex>();
  ApplianceAdminClient helper;
  // Which scanned addresses may be sent as candidates; empty means private IPv4 only, the
  // only addresses the helper accepts.
  std::function<bool(const ip::Address&)> candidateAddress;
  // The task's clock; empty means the steady clock and the context's own waits.
  std::function<tasks::Clock::time_point()> now;
  std::function<bool(const tasks::Context&, tasks::Clock::time_point)> sleepUntil;

  std::chrono::seconds firstPass{20};
  std::chrono::seconds interval{45};
  std::chrono::seconds offlineFor{30};
  std::chrono::seconds scanLimit{12};
};

inline constexpr std::size_t MaxReconcileCandidates = 64;

class CameraIPReconciler {
 public:
  explicit CameraIPReconciler(CameraIPReconcilerOptions options);

  // The task: the first pass after firstPass, then one per tick of an interval ticker; a
  // tick that falls due during a pass is delivered once after it. Returns when ctx ends.
  void run(const tasks::Context& ctx) const;

  // One pass over the inventory; nothing is reported, only a move is logged.
  void reconcileOfflineCameras(const tasks::Context& ctx, OfflineTable& offline) const;

  // The candidates of a scan, in the scan's order: each scanned device whose scan identity
  // equals the one remembered for a bound device at another address, with that address as
  // its former one; only addresses the helper can accept; at most 64.
  std::vector<storageadmin::ReconcileCandidate> prioritizeReconcileCandidates(
      const std::vector<discovery::Camera>& found) const;

 private:
  tasks::Clock::time_point now() const;
  CameraIPReconcilerOptions o_;
};

// Starts the task in `group` and returns at once; it ends when the group stops, which joins
// it. It shares the services' scan cache and bound-store lock with the routes.
void StartCameraIPReconciler(tasks::Group& group, const platform::System& sys, std::string stateDirectory,
                             const Services& services);

}  // namespace vorn::backend
