#pragma once
// The dashboard's long-lived state: built once by the entry point from the seam and its
// settings (backend/shell/services_setup.hpp), handed to every router through
// DashboardOptions, and alive until the last router and background task that holds it is
// gone. Nothing here is configured after it is built, so a running request never sees its
// seam or settings change. Each member's type belongs to the subsystem that uses it; this
// layer only names them.
#include <memory>
#include <mutex>

namespace vorn::discovery {
class NearbyCache;
}
namespace vorn::tasks {
class Slots;
}

namespace vorn::backend {

class AddonInstaller;
class CameraMutations;
class CloudStorageQRApprovals;
class DashboardBoot;
class GDriveLink;
class ForensicExports;
class ForensicVault;
class guardMonitor;
class pendrixLink;
class HospitalityZones;
struct LiveLayoutStore;
class OTAUpdater;
class PlaybackCache;
class SignInTable;
class SiteWeather;
class SponsoredTiles;
class StorageClearApprovals;
class WiFiProvisionApprovals;

struct Services {
  std::shared_ptr<ForensicVault> vault;       // the audit log and the dashboard's users
  std::shared_ptr<SignInTable> signIns;       // sign-in tokens, for the life of the process
  std::shared_ptr<ForensicExports> exports;   // the evidence exports and their count
  std::shared_ptr<SiteWeather> weather;       // the site's place and weather
  std::shared_ptr<SponsoredTiles> tiles;      // the live wall's sponsored tiles
  std::shared_ptr<AddonInstaller> addons;     // hardware add-on downloads
  std::shared_ptr<DashboardBoot> boot;        // the dashboard-ready marker
  std::shared_ptr<LiveLayoutStore> layouts;   // live wall layouts
  std::shared_ptr<PlaybackCache> playback;    // compatible playback's transcoded parts
  std::shared_ptr<CameraMutations> cameraMutations;  // devices with a change running
  std::shared_ptr<discovery::NearbyCache> nearby;    // the one LAN scan cache
  // Guard's rules, masks and incidents with its clip worker; null when Guard is unavailable
  // (no state directory, preview mode, or a state file that cannot be read).
  std::shared_ptr<guardMonitor> guard;
  // The Google Drive link's file, read and written under its one lock.
  std::shared_ptr<GDriveLink> gdrive;
  // The business-portal link: its settings, store and background tasks (pairing polls,
  // roster syncs), which it stops and joins when it goes.
  std::shared_ptr<pendrixLink> pendrix;
  // The over-the-air updater; null in preview mode and for routers built without one.
  std::shared_ptr<OTAUpdater> ota;
  // The hospitality dashboard's table-zone trackers (in memory only).
  std::shared_ptr<HospitalityZones> hospitality;
  // Held while the bound-device list is read and written (routes and the reconciler).
  std::shared_ptr<std::mutex> boundStore;
  // Limits on concurrent jobs, each shared by every router of the process.
  std::shared_ptr<tasks::Slots> thumbnails;       // media thumbnails
  std::shared_ptr<tasks::Slots> firmwareSlots;    // firmware transfers
  std::shared_ptr<tasks::Slots> setupSlots;       // single-channel smart setups
  std::shared_ptr<tasks::Slots> onboardingSlots;  // device onboarding jobs
  std::shared_ptr<tasks::Slots> diskEventSlots;   // live disk event streams
  // Preview mode's own approval sessions; the appliance's belong to the LAN side.
  std::shared_ptr<StorageClearApprovals> previewStorageClear;
  std::shared_ptr<WiFiProvisionApprovals> previewWiFi;
  std::shared_ptr<CloudStorageQRApprovals> previewCloudStorage;
};

}  // namespace vorn::backend
