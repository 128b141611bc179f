/*
 * Maintains the list of bound video devices, for the HTTP routes and for two functions that update
 * the saved list after a connection or an address change. Each load, change and save runs under
 * the shared storeMu, so that concurrent writers cannot overwrite each other's entries. The
 * handler also takes the set's own mutex, always after storeMu, and new code needs the same order
 * to avoid a deadlock. The handler keeps changes in memory in preview mode or without a directory,
 * and otherwise in the settings file.
 */
#include "backend/cameras/bound_devices.hpp"

#include <algorithm>

#include "backend/core/local_settings.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/encode.hpp"
#include "json/object.hpp"
#include "log/log.hpp"

namespace vorn::backend {
namespace {

using discovery::Camera;

void answerList(http::ResponseWriter& w, const std::vector<Camera>& list) {
  http::WriteJson(w, 200, json::Encode(json::ToValue(list)));
}

void answerMessage(http::ResponseWriter& w, int status, std::string_view message) {
  http::WriteJson(w, status, json::Object().always("message", message).text());
}

Status save(const std::string& directory, const std::vector<Camera>& list) {
  return saveLocalSettings(directory, std::string(discovery::BoundDevicesFile), discovery::boundDevicesJson(list));
}

// Replaces the entry with the device's id in place, else appends it; false when that would
// make one entry too many.
bool keepDevice(std::vector<Camera>& list, const Camera& device) {
  auto same = std::find_if(list.begin(), list.end(), [&](const Camera& c) { return c.ID == device.ID; });
  if (same != list.end()) {
    *same = device;
    return true;
  }
  // Tested after the search, so a full list still accepts a new version of a device it already
  // holds. On false the list is unchanged.
  if (list.size() >= MaxBoundDevices) return false;
  list.push_back(device);
  return true;
}

}  // namespace

// The handler keeps references to the cache and the mutex, so both must outlive it, while it
// shares ownership of the set.
http::Handler boundDevicesHandler(std::shared_ptr<discovery::boundNearby> bound, discovery::NearbyCache& cache,
                                  std::mutex& storeMu) {
  return [bound = std::move(bound), &cache, &storeMu](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    const bool reading = r.method() == "GET" || r.method() == "HEAD";

    std::lock_guard store(storeMu);
    std::lock_guard own(bound->mu);
    // A list that cannot be read ends the request here; going on with an empty one would let the
    // next save replace the stored entries.
    auto list = bound->loadHeld();
    if (!list) {
      log::Printf("read bound video devices: {}", list.error().text());
      return answerMessage(w, 503, BoundUnavailable);
    }
    if (reading) return answerList(w, *list);

    const std::string id(r.pathValue("id"));
    if (r.method() == "PUT") {
      std::optional<Camera> device;
      // Preview mode accepts its example device without a scan. Any other id must be in the nearby
      // cache, so the client picks a device but does not supply its details.
      if (bound->preview && id == discovery::nearbyExample().ID)
        device = discovery::nearbyExample();
      else
        device = cache.lastNearbyDevice(id, r.query(discovery::ShownAddressQuery));
      if (!device) return answerMessage(w, 404, BoundNotScanned);
      if (!keepDevice(*list, *device)) return answerMessage(w, 409, BoundFull);
    } else {
      // Removing an id that is not in the list is no error: the list is stored as it was and
      // returned with 200.
      std::erase_if(*list, [&](const Camera& c) { return c.ID == id; });
    }

    // The session copy is replaced only here, after the change has succeeded. If saving to the
    // file fails, the client gets 503 and not the changed list.
    if (bound->preview || bound->directory.empty()) {
      bound->session = *list;
    } else if (Status saved = save(bound->directory, *list); !saved) {
      log::Printf("save bound video devices: {}", saved.error().text());
      return answerMessage(w, 503, BoundNotSaved);
    }
    answerList(w, *list);
  };
}

// Without a state directory there is nothing to save, and that counts as success. A failed load is
// returned as the error, so the file is not rewritten from an unknown state.
Status rememberConnectedDevice(std::mutex& storeMu, const std::string& stateDirectory, const Camera& device) {
  std::lock_guard store(storeMu);
  if (stateDirectory.empty()) return {};
  auto list = discovery::boundNearby(stateDirectory, false).load();
  if (!list) return list.error();
  if (!keepDevice(*list, device)) return Error(std::string(SavedDeviceLimit));
  return save(stateDirectory, *list);
}

// An entry is first moved by its old address, then by its ID in the scan, so the scan has the last
// word. With an entry at A, a reconciled move from A to B and a scan that shows its ID at C, C is
// saved.
void updateBoundAddresses(std::mutex& storeMu, const std::string& stateDirectory, const std::vector<Camera>& found,
                          const std::vector<storageadmin::ReconciledCamera>& reconciled) {
  if (stateDirectory.empty()) return;
  std::lock_guard store(storeMu);
  auto list = discovery::boundNearby(stateDirectory, false).load();
  if (!list || list->empty()) return;
  bool changed = false;
  for (Camera& entry : *list) {
    auto moved =
        std::find_if(reconciled.begin(), reconciled.end(),
                     [&](const storageadmin::ReconciledCamera& p) { return p.oldAddress == entry.Address; });
    if (moved != reconciled.end() && moved->newAddress != entry.Address) {
      entry.Address = moved->newAddress;
      changed = true;
    }
    auto seen = std::find_if(found.begin(), found.end(), [&](const Camera& c) { return c.ID == entry.ID; });
    if (seen != found.end() && seen->Address != entry.Address) {
      entry.Address = seen->Address;
      changed = true;
    }
  }
  // Skips the write when no address moved. The result is dropped, so callers do not learn of a
  // failed save.
  if (changed) (void)save(stateDirectory, *list);
}

std::vector<RouteRow> BoundDeviceRows() {
  // The three rows share one set per router, so preview mode's session list is one list.
  auto shared = [](RouterState& s) {
    if (!s.boundDevices)
      s.boundDevices = std::make_shared<discovery::boundNearby>(s.options.stateDirectory, s.preview);
    return boundDevicesHandler(s.boundDevices, *s.services.nearby, *s.services.boundStore);
  };
  return {
      {RouteScope::Both, "GET /api/cameras/bound", shared},
      {RouteScope::Both, "PUT /api/cameras/bound/{id}", shared, SameOrigin(BoundNotLocal, answerMessage)},
      {RouteScope::Both, "DELETE /api/cameras/bound/{id}", shared, SameOrigin(BoundNotLocal, answerMessage)},
  };
}

}  // namespace vorn::backend
