/*
 * Answers disk inventory requests with JSON and lists the storage endpoints as route rows. Each
 * row holds a function that takes the RouterState and returns a ready handler, so the state is
 * consulted when the handler is built and requests then work from what it captured. The inventory
 * row and the rename row share one DiskNames through the router state, whichever of them is built
 * first.
 */
#include "backend/storage/storage_routes.hpp"

#include "backend/storage/disk_activity.hpp"
#include "backend/storage/storage_breakdown.hpp"
#include "http/request.hpp"
#include "http/writers.hpp"
#include "json/object.hpp"
#include "log/log.hpp"

namespace vorn::backend {
namespace {

// One disk-name store per router, made with its first row.
std::shared_ptr<DiskNames> namesOf(RouterState& s) {
  if (!s.diskNames) s.diskNames = std::make_shared<DiskNames>(s.sys, s.options.stateDirectory, s.preview);
  return s.diskNames;
}

}  // namespace

http::Handler storageHandler(const platform::System& sys, bool preview, std::shared_ptr<DiskNames> names) {
  // sys is captured by reference and must outlive the handler. names is held by shared pointer;
  // when it is null, the devices go out without annotation.
  return [&sys, preview, names = std::move(names)](http::ResponseWriter& w, http::Request& r) {
    StorageInventory inv;
    if (preview) {
      inv = sampleInventory();
    } else {
      auto read = readStorage(sys, r.context());
      if (!read.status) {
        // The cause goes to the log, while the client gets a 503 with general wording.
        log::Printf("storage inventory: {}", read.status.error().text());
        http::WriteJson(w, 503, json::Object().always("error", "Disk inventory is temporarily unavailable.").line());
        return;
      }
      inv = std::move(read.inventory);
    }
    if (names) names->annotate(inv.Devices);
    http::WriteJson(w, 200, inv.toJson().line());
  };
}

http::Handler storageBreakdownRow(RouterState& s) { return storageBreakdownHandler(s.sys, false); }

std::vector<RouteRow> StorageRows() {
  return {
      {RouteScope::Both, "GET /api/storage", [](RouterState& s) { return storageHandler(s.sys, s.preview, namesOf(s)); }},
      {RouteScope::Both, "PUT /api/storage/disks/{id}/name", [](RouterState& s) { return namesOf(s)->changeName(); },
       LocalAppliance("Open Storage on the local Vorn appliance.",
                      [](http::ResponseWriter& w, int status, std::string_view text) {
                        http::WriteJson(w, status, json::Object().always("message", text).line());
                      })},
      {RouteScope::Both, "GET /api/storage/activity",
       [](RouterState& s) {
         // Created once per built handler, outside the request lambda, so requests share one
         // DiskActivity. Capturing activity beside h keeps the object alive as long as the
         // handler.
         auto activity = std::make_shared<DiskActivity>(s.sys, s.preview);
         return http::Handler([activity, h = activity->handler()](http::ResponseWriter& w, http::Request& r) { h(w, r); });
       }},
      {RouteScope::Appliance, "GET /api/storage/events", [](RouterState& s) { return streamDiskEvents(s.sys, s.services.diskEventSlots); }},
      {RouteScope::Preview, "GET /api/storage/breakdown", [](RouterState& s) { return storageBreakdownHandler(s.sys, true); }},
  };
}

}  // namespace vorn::backend
