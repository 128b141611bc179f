#pragma once
// The cloud storage link: the appliance's account with the maker's cloud (state in
// cloud-storage.json, a device token of its own), the backup records, the dashboard's
// GET/POST /api/storage/cloud, the phone's license read, and one background loop that keeps
// the account status and backs completed clips up. The process holds one link: every router
// asks the same slot for it.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/route_table.hpp"
#include "backend/recordings/recordings_library.hpp"
#include "cloudservice/answers.hpp"
#include "cloudservice/service.hpp"
#include "errors/error.hpp"
#include "http/handler.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "mounted/confined_root.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

class CloudBackups;

inline constexpr std::string_view CloudStateFile = "cloud-storage.json";
inline constexpr std::string_view CloudBackupsFile = "cloud-recordings.sqlite";

// cloud-storage.json, keys in this order.
struct vornCloudState {
  std::string license;
  std::string token;  // the device token: the bearer credential, never logged or shown
  bool enabled = false;
  std::string since;  // RFC 3339; only clips written at or after it are backed up

  json::Object toJson() const;
  void fromJson(json::Fields& f) { f.get("license", license).get("token", token).get("enabled", enabled).get("since", since); }
  bool operator==(const vornCloudState&) const = default;
};

// What the dashboard shows, keys in this order.
struct vornCloudStatus {
  std::string licenseId;
  std::string name;
  bool available = false;
  bool active = false;
  bool enabled = false;
  std::int64_t uploadMbps = 50;
  std::string quotaBytes;
  std::string message;

  json::Object toJson() const;
  static vornCloudStatus from(const cloudservice::AccountStatus& a);
};

// cloud-storage.json of `directory` read afresh; empty when missing or undecodable.
vornCloudState ReadCloudState(const std::string& directory);

// The upload rate in bytes per second: the reservation's limit when above 0, else the
// account's when at least 1, else 50 Mbit/s; at most 1,000 Mbit/s.
std::uint64_t CloudUploadRate(std::int64_t reservationMbps, std::int64_t accountMbps);
// The upload's time: its size at that rate, plus 90 s.
std::chrono::nanoseconds CloudUploadDeadline(std::uint64_t size, std::uint64_t bytesPerSecond);

struct VornCloudSettings {
  const platform::System* sys = &platform::System::production();
  cloudservice::Settings service;
};

class vornCloud {
 public:
  // Made by VornCloudSlot; starts the loop.
  vornCloud(const VornCloudSettings& settings, std::string directory, std::string fingerprint,
            std::unique_ptr<CloudBackups> db, vornCloudState state);
  // Stops the loop (cancelling a running pass) and joins it.
  ~vornCloud();
  vornCloud(const vornCloud&) = delete;
  vornCloud& operator=(const vornCloud&) = delete;

  struct LinkOutcome {
    int status = 200;
    std::string message;  // empty: linked
    std::string licenseId;
  };
  LinkOutcome linkWithCode(const tasks::Context& ctx, std::string_view code);
  // Stores a new state; mu_ is held by the caller.
  Status saveLocked(const vornCloudState& state);
  // One service call (see cloudservice::Service::call).
  template <class T>
  Status call(const tasks::Context& ctx, std::string_view endpoint, std::string_view token, const json::Value* body,
              T* answer) const {
    return service_.call(ctx, endpoint, token, body, answer);
  }

  void handle(http::ResponseWriter& w, http::Request& r);

  vornCloudState state() const;
  vornCloudStatus status() const;
  // Wakes the loop and waits until a pass that began after the call has ended; false when
  // none ended within `limit`.
  bool passAfterNow(std::chrono::milliseconds limit);

 private:
  void run(std::stop_token stop);
  void availabilityPass(const tasks::Context& ctx, const vornCloudState& started);
  void accountPass(const tasks::Context& ctx, const vornCloudState& started);
  std::string backupPass(const tasks::Context& ctx, const vornCloudState& started, std::int64_t accountMbps);
  struct CameraOutcome {
    bool stored = false;
    std::optional<Error> error;
  };
  CameraOutcome cameraPass(const tasks::Context& ctx, const vornCloudState& started, const mounted::Root& recordings,
                           const std::string& camera, std::int64_t accountMbps);
  Status upload(const tasks::Context& ctx, const vornCloudState& started, const mounted::Root& dir,
                const recordedClip& clip, int fd, std::int64_t accountMbps);
  void storeStatus(const vornCloudState& started, const vornCloudStatus& status);

  const platform::System& sys_;
  cloudservice::Service service_;
  // Fields in the order the link's record gives them.
  std::string directory_;
  std::string fingerprint_;
  std::unique_ptr<CloudBackups> db_;
  bool wakeSignal_ = false;  // the wake queue: room for one signal
  mutable std::mutex mu_;    // state_, status_, cancel_ (and the wake signal)
  vornCloudState state_;
  vornCloudStatus status_;
  std::optional<std::stop_source> cancel_;
  mutable std::condition_variable_any changed_;
  std::uint64_t begun_ = 0, ended_ = 0;  // passes
  std::jthread loop_;
};

// The process's one link: made at the first successful call, the same link afterwards.
class VornCloudSlot {
 public:
  explicit VornCloudSlot(VornCloudSettings settings) : settings_(std::move(settings)) {}
  const VornCloudSettings& settings() const { return settings_; }
  // None when either argument is empty or the database cannot be opened or set up.
  std::shared_ptr<vornCloud> newVornCloud(const std::string& directory, const std::string& fingerprint);

 private:
  VornCloudSettings settings_;
  std::mutex mu_;
  std::shared_ptr<vornCloud> link_;
};

// The router's link: none in preview mode, without the LAN side or without a slot.
std::shared_ptr<vornCloud> CloudLinkFor(RouterState& s);

// The phone's GET /v1/manage/vorn-cloud: the linked account id, read afresh.
http::Handler vornCloudLicenseLink(std::string stateDirectory);

// GET and POST /api/storage/cloud.
std::vector<RouteRow> CloudRows();

}  // namespace vorn::backend
