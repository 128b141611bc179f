/*
 * Holds the route tables of the dashboard and the handlers for its own few routes. Each table is
 * built once per process and is independent of mode; a row carries a scope, a pattern, a function
 * that makes the handler from a RouterState, and optionally an access rule. The router builder
 * walks the tables in the order before content, content, after content, calling the make functions
 * with its state. Handlers that need live data keep a reference to that state, so it must outlive
 * them.
 */
#include "backend/shell/dashboard_routes.hpp"

#include <ctime>

#include "backend/ai/ai_routes.hpp"
#include "backend/ai/ai_stage.hpp"
#include "backend/cameras/bound_devices.hpp"
#include "backend/cloud/cloud_storage_qr.hpp"
#include "backend/cloud/gdrive_link.hpp"
#include "backend/cloud/vorn_cloud.hpp"
#include "backend/cameras/camera_approvals.hpp"
#include "backend/cameras/camera_discovery.hpp"
#include "backend/cameras/camera_inventory.hpp"
#include "backend/cameras/camera_management.hpp"
#include "backend/cameras/camera_probe.hpp"
#include "backend/core/appliance_admin.hpp"
#include "backend/users/hardware_profile.hpp"
#include "backend/system/build_info.hpp"
#include "backend/shell/dashboard_boot.hpp"
#include "backend/recordings/forensic_export.hpp"
#include "backend/guard/guard_event_routes.hpp"
#include "backend/guard/guard_routes.hpp"
#include "backend/shell/health_json.hpp"
#include "backend/system/terminal_bridge.hpp"
#include "backend/live/live_frames.hpp"
#include "backend/live/live_wall_routes.hpp"
#include "backend/live/media_bridge.hpp"
#include "backend/portal/portal_overview.hpp"
#include "backend/portal/portal_routes.hpp"
#include "backend/network/network_status.hpp"
#include "backend/ota/ota_routes.hpp"
#include "backend/media/media_library.hpp"
#include "backend/media/media_upload.hpp"
#include "backend/users/rbac.hpp"
#include "backend/recordings/recordings_library.hpp"
#include "backend/recordings/recordings_usb_export.hpp"
#include "backend/core/store_qr.hpp"
#include "backend/storage/storage_clear_approvals.hpp"
#include "backend/network/wifi_provision_approvals.hpp"
#include "backend/storage/storage_routes.hpp"
#include "backend/system/system_status.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "platform/paths.hpp"
#include "updates/install_state.hpp"

namespace vorn::backend {
namespace {
namespace paths = platform::paths;

// Seconds east of UTC at the given moment, daylight saving included: 7200 for a zone two hours
// ahead. It takes the time as an argument because the offset can change during the year.
int localOffsetSeconds(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return int(tm.tm_gmtoff);
}

// The media server's address is read once, when the router is built.
http::Handler liveCapabilitiesRow(RouterState& s) { return liveCapabilities(go2rtcAPIURL(s.options.go2rtcSetting)); }
http::Handler liveWebRTCRow(RouterState& s) { return liveWebRTCProxy(s.sys, go2rtcAPIURL(s.options.go2rtcSetting)); }
http::Handler liveMSERow(RouterState& s) { return liveMSEProxy(s.sys, go2rtcAPIURL(s.options.go2rtcSetting)); }

}  // namespace

// Answers 200 even when parts can't be read: a missing install state, metrics or boot time changes
// what the JSON contains, not the status.
http::Handler healthHandler(RouterState& s) {
  return [&s](http::ResponseWriter& w, http::Request&) {
    updates::InstallState state;
    // A failed read may have filled some fields, so the state is reset to defaults before its
    // sequence is used.
    if (!updates::ReadInstallState(s.sys.path(paths::InstallStateFile), state).ok()) state = {};
    HealthRecord h;
    h.mode = std::string(s.mode());
    h.platform = BuildPlatform();
    h.buildId = BuildID();
    h.osVersion = s.osVersion;
    h.backendRelease = installedBackendRelease(s.sys, state.sequence);
    // Read once, so the timestamp and the zone offset describe the same instant.
    auto now = s.sys.now();
    h.clockUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    h.clockOffsetSeconds = localOffsetSeconds(std::chrono::system_clock::to_time_t(now));
    // Uses the steady clock, so setting the system time neither shortens nor lengthens the
    // reported age.
    h.agentSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started).count();
    // The meter belongs to the router state and carries over from one request to the next, rather
    // than starting afresh each time.
    h.metrics = linuxMetrics(s.sys, s.cpu);
    // Empty until a valid marker exists; the JSON then has no such field.
    h.dashboardBootSeconds = s.services.boot->seconds();
    http::WriteJson(w, 200, std::string_view(healthJson(h)));
  };
}

// Can be called repeatedly: once a valid marker exists, later calls also get 204 and leave the
// first time in place. Either 503 means no marker was stored, so the page may try again.
http::Handler dashboardReadyHandler(RouterState& s) {
  return [&s](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    switch (s.services.boot->mark(s.sys)) {
      case DashboardBoot::MarkOutcome::Marked: w.writeHeader(204); return;
      case DashboardBoot::MarkOutcome::UptimeUnavailable: http::WriteError(w, 503, "System uptime unavailable."); return;
      case DashboardBoot::MarkOutcome::WriteFailed: http::WriteError(w, 503, "Dashboard startup time unavailable."); return;
    }
  };
}

// Needs nothing from the state; the platform query parameter selects the address that is encoded.
http::Handler storeQRHandler(RouterState&) {
  return [](http::ResponseWriter& w, http::Request& r) { WriteQRPNG(w, r, StoreQRAddress(r.query("platform")), 180); };
}

// Answers for GET paths under /api/ that have no route of their own. Without it they would fall to
// "GET /" and be looked up among the dashboard files.
http::Handler apiNotFoundHandler(RouterState&) {
  return [](http::ResponseWriter& w, http::Request&) { http::NotFound(w); };
}

// The file server is made once per router and moved into the handler. Browsers are told to store
// nothing, so a reload fetches the files being served now rather than an earlier copy.
http::Handler dashboardFilesHandler(RouterState& s) {
  http::Handler files = http::FileServer(s.ui);
  return [files = std::move(files)](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    files(w, r);
  };
}

// The static list is filled on the first call and shared by later ones, so the reference stays
// valid and rows must not depend on a particular router. What differs between routers is decided
// later, by scope and by make, which may return an empty handler to withhold a route.
const std::vector<RouteRow>& RouterRowsBeforeContent() {
  static const std::vector<RouteRow> rows = [] {
    // The ready route is limited to a process that owns the runtime directory, as it writes the
    // boot marker. Health is open in both modes and has no access rule of its own.
    std::vector<RouteRow> out = {
        {RouteScope::ApplianceWithRuntime, "POST /api/health/dashboard-ready", dashboardReadyHandler,
         SameOrigin("Open the local appliance dashboard.")},
        {RouteScope::Both, "GET /api/health", healthHandler},
    };
    // Appliance only: the administrative actions that go through the privileged helper.
    for (const RouteRow& row : ApplianceAdminRows()) out.push_back(row);
    // The terminal is a GET, so a rule that checks only changing methods would let it through; its
    // access is therefore stated explicitly.
    out.push_back({RouteScope::Appliance, "GET /api/system/terminal", maintenanceTerminalHandler, TerminalAccess});
    for (const RouteRow& row : StorageRows()) out.push_back(row);
    for (const RouteRow& row : StorageClearRows()) out.push_back(row);
    for (const RouteRow& row : CloudRows()) out.push_back(row);
    for (const RouteRow& row : CloudStorageQRRows()) out.push_back(row);
    for (const RouteRow& row : CameraApprovalRows()) out.push_back(row);
    for (const RouteRow& row : WiFiProvisionRows()) out.push_back(row);
    for (const RouteRow& row : DiscoveryRows()) out.push_back(row);
    for (const RouteRow& row : BoundDeviceRows()) out.push_back(row);
    for (const RouteRow& row : CameraManagementRows()) out.push_back(row);
    for (const RouteRow& row : SystemStatusRows()) out.push_back(row);
    for (const RouteRow& row : RecordingsDashboardRows()) out.push_back(row);
    for (const RouteRow& row : RecordingExportRows()) out.push_back(row);
    for (RouteRow& row : LiveWallRows()) out.push_back(std::move(row));
    for (const RouteRow& row : CameraProbeRows()) out.push_back(row);
    for (const RouteRow& row : NetworkRows()) out.push_back(row);
    for (const RouteRow& row : MediaOrganizeRows()) out.push_back(row);
    for (RouteRow& row : HardwarePreviewRows()) out.push_back(std::move(row));
    for (RouteRow& row : GuardRows()) out.push_back(std::move(row));
    return out;
  }();
  return rows;
}

// Holds the fallbacks: /api/ for unknown API reads and / for the dashboard files. They are in
// scope in both modes, so preview serves the files too.
const std::vector<RouteRow>& RouterRowsAfterContent() {
  static const std::vector<RouteRow> rows = {
      {RouteScope::Both, "GET /api/pairing/store-qr", storeQRHandler},
      {RouteScope::Both, "GET /api/", apiNotFoundHandler},
      {RouteScope::Both, "GET /", dashboardFilesHandler},
  };
  return rows;
}

// Rows for cameras, recordings, media and the other content. ContentRoutes registers them without
// looking at their scope, so marking a row Preview or Appliance here has no effect by itself.
const std::vector<RouteRow>& ContentRows() {
  static const std::vector<RouteRow> rows = [] {
    // The WebRTC row is the one POST in this first group and the one with a rule: it needs the
    // dashboard's own origin or, over the paired API, a device of any role.
    std::vector<RouteRow> out = {
      {RouteScope::Both, "GET /api/live/capabilities", liveCapabilitiesRow},
      {RouteScope::Both, "POST /api/cameras/{camera}/webrtc", liveWebRTCRow,
       SameOrigin("Open Live View on the local appliance.", nullptr, AnyDeviceRole)},
      {RouteScope::Both, "GET /api/cameras/{camera}/mse", liveMSERow},
      {RouteScope::Both, "GET /api/cameras/{camera}/video/{asset}", [](RouterState& s) { return liveVideoAsset(s.sys); }},
      {RouteScope::Both, "GET /api/cameras", [](RouterState& s) { return listLiveCameras(s.sys, s.options.stateDirectory); }},
      {RouteScope::Both, "GET /api/cameras/{camera}/frame", [](RouterState& s) { return liveCameraFrame(s.sys); }},
      {RouteScope::Both, "GET /api/storage/breakdown", storageBreakdownRow},
    };
    for (RouteRow& row : RBACRows()) out.push_back(std::move(row));
    for (RouteRow& row : HardwareRows()) out.push_back(std::move(row));
    // The timeline and the bird's-eye view: Guard's incidents and, outside preview, the AI store.
    const auto detections = [](RouterState& s) {
      // The mode is tested when a router's state is passed in, not when the table is built, since
      // one table serves preview and appliance routers alike.
      return s.preview ? GuardDetectionSources(s) : WithAIEventStore(GuardDetectionSources(s), s.options.ai);
    };
    // The function itself is handed over, so the sources are made per router and not shared
    // through the static table.
    for (RouteRow& row : RecordingsContentRows(detections)) out.push_back(std::move(row));
    for (RouteRow& row : LiveWallContentRows()) out.push_back(std::move(row));
    for (RouteRow& row : MediaRows()) out.push_back(std::move(row));
    for (RouteRow& row : ForensicExportRows()) out.push_back(std::move(row));
    for (RouteRow& row : GuardContentRows()) out.push_back(std::move(row));
    for (RouteRow& row : AIContentRows()) out.push_back(std::move(row));
    for (RouteRow& row : GDriveRows()) out.push_back(std::move(row));
    for (RouteRow& row : PortalContentRows()) out.push_back(std::move(row));
    for (RouteRow& row : OTARows()) out.push_back(std::move(row));
    for (RouteRow& row : PortalDashboardRows()) out.push_back(std::move(row));
    return out;
  }();
  return rows;
}

}  // namespace vorn::backend
