#pragma once
// The devices the owner keeps: the routes that list, bind and unbind them, and the two
// writers used after onboarding and after the helper moved cameras to new addresses. Every
// read-modify-write of the file holds the services' bound-store lock from reading to saving.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/route_table.hpp"
#include "discovery/bound_devices.hpp"
#include "discovery/nearby.hpp"
#include "errors/error.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::backend {

inline constexpr std::size_t MaxBoundDevices = 256;

inline constexpr std::string_view BoundNotLocal = "Open Cameras on the local appliance.";
inline constexpr std::string_view BoundUnavailable = "Saved devices are unavailable.";
inline constexpr std::string_view BoundNotScanned = "Scan again to find and bind this device.";
inline constexpr std::string_view BoundFull = "Remove a bound device before adding another.";
inline constexpr std::string_view BoundNotSaved = "Could not save the bound devices.";
inline constexpr std::string_view SavedDeviceLimit = "saved device limit reached";

// GET /api/cameras/bound, PUT and DELETE /api/cameras/bound/{id}. PUT and DELETE need the
// dashboard's own Origin; PUT binds a device of the last scan (the sample in preview mode).
// Every answer is JSON: the whole list, or {"message": ...}.
// `storeMu` is the lock of the file's writers, taken before any boundNearby's own mutex.
http::Handler boundDevicesHandler(std::shared_ptr<discovery::boundNearby> bound, discovery::NearbyCache& cache,
                                  std::mutex& storeMu);

// Keeps a device onboarding connected: its entry replaced, else appended. Nothing happens
// without a state directory; a load error is returned unchanged and nothing is saved.
Status rememberConnectedDevice(std::mutex& storeMu, const std::string& stateDirectory, const discovery::Camera& device);

// Re-points bound entries after the helper moved cameras: an entry at a moved address takes
// the new one, then an entry whose id the scan found elsewhere takes the scanned address.
// Saves only when something changed; every failure is dropped.
void updateBoundAddresses(std::mutex& storeMu, const std::string& stateDirectory, const std::vector<discovery::Camera>& found,
                          const std::vector<storageadmin::ReconciledCamera>& reconciled);

// The dashboard router's three bound-device rows.
std::vector<RouteRow> BoundDeviceRows();

}  // namespace vorn::backend
