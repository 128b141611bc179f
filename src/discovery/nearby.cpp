/*
 * Serves nearby devices from memory and scans on a background thread when the last result is too
 * old. Callers share one Completion per scan, and mu_ guards the stored devices, error and time
 * that the thread writes and the lookups read. The scan runs under its own time limit, so a caller
 * who gives up doesn't cancel it for the others.
 */
#include "discovery/nearby.hpp"

#include "discovery/scan.hpp"

namespace vorn::discovery {

NearbyCache::NearbyCache(ScanFunction scan, Clock now) : scan_(std::move(scan)), now_(std::move(now)) {}

NearbyCache::~NearbyCache() {
  // Destroying a joinable std::thread would terminate the process, and the task still uses this
  // object's members.
  if (task_.joinable()) task_.join();
}

Result<Devices> NearbyCache::scanNearby(const tasks::Context& ctx) {
  std::unique_lock lock(mu_);
  if (scanned_ && now_() - *scanned_ < Fresh) {
    if (error_) return *error_;
    return devices_;
  }
  std::shared_ptr<Completion> waiting = running_;
  if (!waiting) {
    waiting = running_ = std::make_shared<Completion>();
    // Joining with mu_ held cannot deadlock: the task clears running_ inside its last locked
    // section, so an empty running_ means it no longer needs the lock.
    if (task_.joinable()) task_.join();  // the previous scan has stored its result already
    task_ = std::thread([this, done = waiting] {
      auto found = scan_(tasks::Context().withTimeout(ScanLimit));
      std::lock_guard l(mu_);
      if (found) {
        devices_ = std::make_shared<const std::vector<Camera>>(std::move(*found));
        error_.reset();
      } else {
        // A failed scan empties the list, so lookups by identifier find nothing until a later scan
        // succeeds.
        devices_ = std::make_shared<const std::vector<Camera>>();
        error_ = found.error();
      }
      scanned_ = now_();
      done->done = true;
      running_.reset();
      signal_.notify_all();
    });
  }
  // Tests this caller's own Completion, since running_ may already belong to a newer scan when the
  // caller wakes.
  auto finished = [&] { return waiting->done; };
  const std::stop_token stop = ctx.token();
  if (auto deadline = ctx.deadline())
    signal_.wait_until(lock, stop, *deadline, finished);
  else
    signal_.wait(lock, stop, finished);
  if (!waiting->done) {
    if (auto e = ctx.err()) return *e;
    return Error("context deadline exceeded", &tasks::DeadlineExceeded);
  }
  if (error_) return *error_;
  return devices_;
}

std::optional<Camera> NearbyCache::lastNearbyDevice(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (!scanned_ || !devices_ || now_() - *scanned_ > LookUp) return std::nullopt;
  for (const Camera& c : *devices_)
    if (c.ID == id) return c;
  return std::nullopt;
}

std::optional<Camera> NearbyCache::lastNearbyDevice(const std::string& id, std::string_view shown) const {
  auto found = lastNearbyDevice(id);
  if (found && !shownAt(*found, shown)) return std::nullopt;
  return found;
}

bool shownAt(const Camera& device, std::string_view shown) { return shown.empty() || device.Address == shown; }

std::unique_ptr<NearbyCache> NewLanScanCache() {
  auto lock = std::make_shared<tasks::Slots>(1);
  return std::make_unique<NearbyCache>([lock](const tasks::Context& ctx) { return Scan(ctx, *lock); });
}

const Camera& nearbyExample() {
  static const Camera c = [] {
    Camera d;
    d.Name = "Hikvision DVR (example)";
    d.Address = "192.0.2.20";
    d.Kind = "dvr";
    d.Model = "DS-7104HGHI";
    d.Vendor = "Hikvision";
    d.Protocols = {"SADP", "RTSP"};
    d.RTSPPort = 554;
    d.Channels = 4;
    d.NeedsLogin = true;
    d.ID = "sample-dvr";
    return d;
  }();
  return c;
}

}  // namespace vorn::discovery
