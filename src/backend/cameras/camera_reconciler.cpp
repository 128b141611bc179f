#include "backend/cameras/camera_reconciler.hpp"

#include <algorithm>
#include <set>
#include <thread>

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
  if (candidates.empty()) return;

  storageadmin::Request request;
  request.reconcileCameras = storageadmin::ReconcileRequest{std::move(candidates)};
  const auto [status, result] = executeApplianceAdmin(o_.helper, request);
  if (result.reconciled.empty()) return;

  log::printf("Auto-reconciled {} offline camera host(s)", result.reconciled.size());
  updateBoundAddresses(o_.stateDirectory, **found, result.reconciled);
  for (const liveCamera& c : *cameras) offline.erase(c.Name);
}

std::vector<storageadmin::ReconcileCandidate> CameraIPReconciler::prioritizeReconcileCandidates(
    const std::vector<Camera>& found) const {
  std::set<std::string> boundAddresses;
  if (!o_.stateDirectory.empty()) {
    auto bound = discovery::boundNearby(o_.stateDirectory, false).load();
    if (bound) {
      std::set<std::string> ids;
      for (const Camera& b : *bound) ids.insert(b.ID);
      for (const Camera& c : found)
        if (ids.contains(c.ID)) boundAddresses.insert(c.Address);
    }
  }
  // A link-local or public device on the LAN would make the helper refuse the whole
  // request, so only addresses it can accept are sent.
  auto acceptable = [&](const Camera& c) {
    auto a = ip::ParseAddress(c.Address);
    return a && o_.candidateAddress(*a) && c.RTSPPort >= 0 && c.RTSPPort <= 65535;
  };
  std::vector<storageadmin::ReconcileCandidate> out;
  for (bool boundFirst : {true, false}) {
    for (const Camera& c : found) {
      if (out.size() == MaxReconcileCandidates) return out;
      if (boundAddresses.contains(c.Address) != boundFirst || !acceptable(c)) continue;
      out.push_back({c.Address, c.RTSPPort});
    }
  }
  return out;
}

void StartCameraIPReconciler(const tasks::Context& ctx, const platform::System& sys,
                             std::string stateDirectory) {
  CameraIPReconcilerOptions o;
  o.sys = &sys;
  o.stateDirectory = std::move(stateDirectory);
  o.helper.sys = &sys;
  // Shares only the nearby cache and the bound-devices lock with the rest of the process.
  std::thread([reconciler = CameraIPReconciler(std::move(o)), ctx] { reconciler.run(ctx); }).detach();
}

}  // namespace vorn::backend
