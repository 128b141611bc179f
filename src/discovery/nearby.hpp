#pragma once
// The cache of the last LAN scan through which every feature reaches nearby devices (one per
// dashboard process, in its services):
// at most one scan at a time, callers arriving during a scan wait for that same scan, a
// finished result (or error) is served for 4 s, and its devices can be looked up by
// identifier for 120 s.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discovery/camera.hpp"
#include "errors/error.hpp"
#include "tasks/context.hpp"

namespace vorn::discovery {

using Devices = std::shared_ptr<const std::vector<Camera>>;

class NearbyCache {
 public:
  using ScanFunction = std::function<Result<std::vector<Camera>>(const tasks::Context&)>;
  using Clock = std::function<tasks::Clock::time_point()>;

  static constexpr auto Fresh = std::chrono::seconds(4);
  static constexpr auto LookUp = std::chrono::seconds(120);
  static constexpr auto ScanLimit = std::chrono::seconds(9);

  explicit NearbyCache(ScanFunction scan, Clock now = [] { return tasks::Clock::now(); });
  ~NearbyCache();
  NearbyCache(const NearbyCache&) = delete;
  NearbyCache& operator=(const NearbyCache&) = delete;

  // The devices of a scan no older than 4 s, starting or joining one when needed; the
  // scan's error, or the context's when it ends first (the scan goes on).
  Result<Devices> scanNearby(const tasks::Context& ctx);
  // A copy of the device with this identifier from the last scan, at most 120 s old.
  std::optional<Camera> lastNearbyDevice(const std::string& id) const;
  // The same, for a device a person chose on a page: only while it is still at the address
  // the page showed (`shown`; empty when the client did not say). A later scan may find the
  // id elsewhere, and that host is not the device the person chose.
  std::optional<Camera> lastNearbyDevice(const std::string& id, std::string_view shown) const;

 private:
  struct Completion {
    bool done = false;
  };
  ScanFunction scan_;
  Clock now_;
  mutable std::mutex mu_;
  std::condition_variable_any signal_;
  std::shared_ptr<Completion> running_;
  Devices devices_;
  std::optional<Error> error_;
  std::optional<tasks::Clock::time_point> scanned_;
  std::thread task_;
};

// A cache over Scan with a lock of its own; the dashboard's services hold the process's one.
std::unique_ptr<NearbyCache> NewLanScanCache();

// The query parameter in which a request that names a device by id gives the address shown
// beside it.
inline constexpr std::string_view ShownAddressQuery = "address";
// Whether `device` is at the address a page showed for it; an empty `shown` says nothing.
bool shownAt(const Camera& device, std::string_view shown);

// The sample device preview mode answers.
const Camera& nearbyExample();

}  // namespace vorn::discovery
