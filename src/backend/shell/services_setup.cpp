/*
 * Turns a router's DashboardOptions into settings and makes one set of shared service objects from
 * them. ServicesSettingsFor gives the parts it fills the same platform seam and state directory,
 * with the ready marker's path from BootMarkerPath; BuildServices then hands those settings on to
 * the parts. A null seam means going without: Guard and the updater are made only when their
 * settings carry one. The vault and the exports are built early because the updater is handed
 * both.
 */
#include "backend/shell/services_setup.hpp"

#include "backend/cameras/camera_firmware.hpp"
#include "backend/cloud/cloud_storage_qr.hpp"
#include "backend/core/local_admin.hpp"
#include "backend/guard/guard_store.hpp"
#include "backend/live/live_layout.hpp"
#include "backend/recordings/compatible_playback.hpp"
#include "backend/shell/dashboard_boot.hpp"
#include "backend/network/wifi_provision_approvals.hpp"
#include "backend/portal/portal_hospitality.hpp"
#include "backend/storage/disk_activity.hpp"
#include "backend/storage/storage_clear_approvals.hpp"
#include "backend/users/rbac.hpp"
#include "discovery/nearby.hpp"
#include "platform/paths.hpp"
#include "tasks/slots.hpp"

namespace vorn::backend {

std::string BootMarkerPath(const DashboardOptions& options, bool preview) {
  if (preview || !options.ownsDashboardRuntime()) return "";
  return options.sys->path(platform::paths::DashboardReadyMarker);
}

// exports, tiles and ota are not filled here and keep the defaults of their settings types.
ServicesSettings ServicesSettingsFor(const DashboardOptions& options, bool preview) {
  ServicesSettings s;
  s.vault.sys = options.sys;
  s.vault.stateDirectory = options.stateDirectory;
  s.addons.sys = options.sys;
  s.addons.stateDirectory = options.stateDirectory;
  s.weather.sys = options.sys;
  s.weather.stateDirectory = options.stateDirectory;
  s.bootMarker = BootMarkerPath(options, preview);
  s.pendrix.sys = options.sys;
  s.pendrix.stateDirectory = options.stateDirectory;
  // In preview the default GuardSettings stays, and its null sys makes BuildServices skip opening
  // the monitor.
  if (!preview) s.guard = {options.sys, options.stateDirectory};
  s.gdrive.sys = options.sys;
  s.gdrive.stateDirectory = options.stateDirectory;
  return s;
}

// Takes the settings by value and moves parts out of them, so a part that has been moved must not
// be read again further down.
std::shared_ptr<Services> BuildServices(ServicesSettings settings) {
  auto s = std::make_shared<Services>();
  s->vault = std::make_shared<ForensicVault>(std::move(settings.vault));
  s->signIns = std::make_shared<SignInTable>();
  s->exports = std::make_shared<ForensicExports>(std::move(settings.exports));
  s->weather = std::make_shared<SiteWeather>(std::move(settings.weather));
  s->tiles = std::make_shared<SponsoredTiles>(std::move(settings.tiles));
  s->addons = std::make_shared<AddonInstaller>(std::move(settings.addons));
  s->boot = std::make_shared<DashboardBoot>(std::move(settings.bootMarker));
  s->layouts = std::make_shared<LiveLayoutStore>();
  s->playback = std::make_shared<PlaybackCache>();
  s->cameraMutations = std::make_shared<CameraMutations>();
  s->nearby = discovery::NewLanScanCache();
  if (settings.guard.sys) s->guard = guardMonitor::open(*settings.guard.sys, settings.guard.stateDirectory);
  s->gdrive = std::make_shared<GDriveLink>(std::move(settings.gdrive));
  s->pendrix = std::make_shared<pendrixLink>(std::move(settings.pendrix));
  // The seam is tested before settings.ota is moved from. The updater shares the vault and exports
  // objects made above, so this line has to stay below them.
  if (settings.ota.sys) s->ota = std::make_shared<OTAUpdater>(std::move(settings.ota), s->vault, s->exports);
  s->hospitality = std::make_shared<HospitalityZones>();
  s->boundStore = std::make_shared<std::mutex>();
  // The slot sets live in the one Services object, so a limit holds across everyone who shares
  // that object, not per router.
  s->thumbnails = std::make_shared<tasks::Slots>(2);
  s->firmwareSlots = std::make_shared<tasks::Slots>(FirmwareTransfers);
  s->setupSlots = std::make_shared<tasks::Slots>(2);
  s->onboardingSlots = std::make_shared<tasks::Slots>(2);
  s->diskEventSlots = std::make_shared<tasks::Slots>(MaxDiskEventStreams);
  // Cheap until a session starts (their timer thread starts with the first one).
  s->previewStorageClear = std::make_shared<StorageClearApprovals>(PreviewStorageClearSettings());
  s->previewWiFi = std::make_shared<WiFiProvisionApprovals>(PreviewWiFiProvisionSettings());
  s->previewCloudStorage = std::make_shared<CloudStorageQRApprovals>(PreviewCloudStorageQRSettings());
  return s;
}

}  // namespace vorn::backend
