#include "backend/cameras/camera_reconciler.hpp"

#include <algorithm>
#include <set>

#include "backend/cameras/bound_devices.hpp"
#include "discovery/bound_devices.hpp"
#include "log/log.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::backend {
using discovery::Camera;

CameraIPReconciler::CameraIPReconciler(CameraIPReconcilerOptions options) : o_(std::move(options)) {
  if (!o_.inventory) {
    o_.inventory = [sys = o_.sys, dir = o_.stateDirectory] { return cameraInventory(*sys, dir); };
  }
  if (!o_.candidateAddress) o_.candidateAddress = storageadmin::privateIPv4;
  if (!o_.sleepUntil) {
    o_.sleepUntil = [](const tasks::Context& ctx, tasks::Clock::time_point t) { return ctx.sleepUntil(t); };
  }
}

tasks::Clock::time_point CameraIPReconciler::now() const {
  return o_.now ? o_.now() : tasks::Clock::now();
}

void CameraIPReconciler::run(const tasks::Context& ctx) const {
  if (!o_.sleepUntil(ctx, now() + o_.firstPass)) return;
  OfflineTable offline;
  reconcileOfflineCameras(ctx, offline);
  // The ticker's grid starts after the first pass; ticks missed during a long pass collapse
  // into one, delivered as soon as the pass ends.
  const auto origin = now();
  auto nextTick = [&](tasks::Clock::time_point after) {
    const auto k = (after - origin) / o_.interval + 1;
    return origin + k * o_.interval;
  };
  auto due = nextTick(origin);
  while (!ctx.done()) {
    if (!o_.sleepUntil(ctx, due)) return;
    const auto taken = std::max(now(), due);
    reconcileOfflineCameras(ctx, offline);
    due = nextTick(taken);
  }
}

void CameraIPReconciler::reconcileOfflineCameras(const tasks::Context& ctx, OfflineTable& offline) const {
  auto cameras = o_.inventory();
  if (!cameras || cameras->empty()) return;

  const auto t = now();
  bool scan = false;
  std::set<std::string> names;
  for (const liveCamera& c : *cameras) {
    names.insert(c.Name);
    if (c.Online || c.NotInstalled || c.VideoLost) {
      offline.erase(c.Name);
      continue;
    }
    auto [at, entered] = offline.try_emplace(c.Name, t);
    if (!entered && t - at->second >= o_.offlineFor) scan = true;
  }
  std::erase_if(offline, [&](const auto& entry) { return !names.contains(entry.first); });
  if (!scan) return;

  auto found = o_.nearby->scanNearby(ctx.withTimeout(o_.scanLimit));
  if (!found || (*found)->empty()) return;
  auto candidates = prioritizeReconcileCandidates(**found);
  if (candidates.empty()) {
    log::Printf("Offline cameras stay at their addresses: no device found at a new address carries the scan "
                "identity remembered when it was connected");
    return;
  }

  storageadmin::Request request;
  request.reconcileCameras = storageadmin::ReconcileRequest{std::move(candidates)};
  const auto [status, result] = executeApplianceAdmin(o_.helper, request);
  if (result.reconciled.empty()) return;

  log::Printf("Auto-reconciled {} offline camera host(s)", result.reconciled.size());
  updateBoundAddresses(*o_.boundStore, o_.stateDirectory, **found, result.reconciled);
  for (const liveCamera& c : *cameras) offline.erase(c.Name);
}

std::vector<storageadmin::ReconcileCandidate> CameraIPReconciler::prioritizeReconcileCandidates(
    const std::vector<Camera>& found) const {
  std::vector<Camera> bound;
  if (!o_.stateDirectory.empty()) {
    if (auto loaded = discovery::boundNearby(o_.stateDirectory, false).load()) bound = std::move(*loaded);
  }
  // A link-local or public device on the LAN would make the helper refuse the whole
  // request, so only addresses it can accept are sent.
  auto acceptable = [&](const std::string& address) {
    auto a = ip::ParseAddress(address);
    return a && o_.candidateAddress(*a);
  };
  // Anyone on the LAN can answer a login challenge; only a device that carries the scan
  // identity remembered for a connected device is that device. A contested identity (two
  // addresses claiming it) is nobody's, and the scan already took it from both.
  std::vector<storageadmin::ReconcileCandidate> out;
  for (const Camera& c : found) {
    if (out.size() == MaxReconcileCandidates) break;
    if (c.Ambiguous || c.identity.empty() || !acceptable(c.Address) || c.RTSPPort < 0 || c.RTSPPort > 65535) continue;
    auto same = std::find_if(bound.begin(), bound.end(), [&](const Camera& b) {
      return b.identity == c.identity && b.Address != c.Address && acceptable(b.Address);
    });
    if (same != bound.end()) out.push_back({c.Address, c.RTSPPort, same->Address});
  }
  return out;
}

void StartCameraIPReconciler(tasks::Group& group, const platform::System& sys, std::string stateDirectory,
                             const Services& services) {
  CameraIPReconcilerOptions o;
  o.sys = &sys;
  o.stateDirectory = std::move(stateDirectory);
  o.helper.sys = &sys;
  o.nearby = services.nearby.get();
  o.boundStore = services.boundStore;
  group.start([reconciler = CameraIPReconciler(std::move(o))](const tasks::Context& ctx) { reconciler.run(ctx); });
}

}  // namespace vorn::backend
