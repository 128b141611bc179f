/*
 * Connects the helper's action slots to the functions that do the work. Each lambda adds the
 * platform object and passes its request on, so checks and results come from the function called.
 */
#include "storageadmin/helper_actions.hpp"

#include "storageadmin/camera_config.hpp"
#include "storageadmin/camera_reconcile.hpp"
#include "storageadmin/configuration_backup.hpp"
#include "storageadmin/recording_actions.hpp"
#include "storageadmin/recording_export.hpp"

namespace vorn::storageadmin {

void AddApplianceActions(Actions& actions, const platform::System& sys, const ServiceTexts& texts) {
  // The lambdas copy this pointer, not the System behind it; texts is copied whole.
  const platform::System* s = &sys;
  actions.camera = [s](const tasks::Context& ctx, const Camera& c) { return configureCamera(*s, ctx, c); };
  actions.reconcileCameras = [s](const tasks::Context& ctx, const ReconcileRequest& r) {
    return reconcileCameras(*s, ctx, r);
  };
  actions.clipSettings = [s](const ClipSettings& c) { return saveClipSettings(*s, c.minutes); };
  actions.clearRecordings = [s](const tasks::Context&) { return clearRecordings(*s); };
  actions.ensureUpdateTimers = [s, texts] { return EnsureApplianceServices(*s, texts); };
  actions.backupConfiguration = [s] { return backupConfiguration(*s); };
  // Leaves the budget at its default, RestoreBudget.
  actions.restoreConfiguration = [s](const ConfigurationBackup& b) { return restoreConfiguration(*s, b); };
  actions.exportRecording = [s](HelperConnection& c, const RecordingExport& e) { return exportRecording(*s, c, e); };
}

}  // namespace vorn::storageadmin
