/*
 * Builds the phone's management router, mostly from handlers that other modules supply.
 * PhoneRoutes takes a copy of the helper client, points it at the settings' system and gives that
 * copy to the routes that change the appliance through the helper. The two camera changes made
 * here share phoneCameraChange and send their request marked phoneApproved, while the routes added
 * through `admin` use applianceAdmin instead.
 */
#include "backend/phone/phone_routes.hpp"

#include "backend/cameras/camera_connection.hpp"
#include "backend/cameras/camera_discovery.hpp"
#include "backend/cloud/vorn_cloud.hpp"
#include "backend/live/live_wall_routes.hpp"
#include "backend/live/site_weather.hpp"
#include "backend/media/media_upload.hpp"
#include "backend/cameras/smart_setup.hpp"
#include "backend/network/network_status.hpp"
#include "backend/core/phone_approvals.hpp"
#include "backend/phone/phone_configuration.hpp"
#include "backend/storage/storage_routes.hpp"
#include "backend/system/system_status.hpp"

namespace vorn::backend {
namespace {

// The camera is optional so that a body without one can be told apart and refused by the handler.
struct CameraBody {
  std::optional<storageadmin::Camera> camera;
  void fromJson(json::Fields& f) { f.get("camera", camera); }
};

// `wanted` is the camera record's flag that names the change.
http::Handler phoneCameraChange(ApplianceAdminClient helper, bool storageadmin::Camera::*wanted, std::string refusal) {
  return [helper, wanted, refusal = std::move(refusal)](http::ResponseWriter& w, http::Request& r) {
    CameraBody body;
    if (!readCameraApproval(w, r, body, static_cast<std::int64_t>(storageadmin::MaxRequestBytes))) return;
    storageadmin::Request request;
    request.camera = body.camera;
    request.phoneApproved = true;
    // The order matters: the camera must be known to exist before its flag is read. The flag must
    // be set in the body as well, so a camera posted to the delete route without deleteCamera gets
    // the 400 and never reaches the helper.
    if (!body.camera || !((*body.camera).*wanted) || !request.Valid()) return approvalFailure(w, 400, refusal);
    auto [status, result] = sendApplianceAdmin(helper, w, request);
    cameraApprovalJSON(w, status, result.toJson());
  };
}

}  // namespace

http::Handler phoneCameraInstallation(ApplianceAdminClient helper) {
  return phoneCameraChange(helper, &storageadmin::Camera::editInstallation, "Choose a camera and its installation status.");
}

http::Handler phoneCameraDelete(ApplianceAdminClient helper) {
  return phoneCameraChange(helper, &storageadmin::Camera::deleteCamera, "Choose a camera to remove.");
}

void PhoneRoutes(http::Router& router, const PhoneRouteSettings& s) {
  ApplianceAdminClient helper = s.helper;
  // This replaces whatever system the supplied client carried, so the helper calls and the status
  // routes below use the same one.
  helper.sys = s.sys;
  // The dashboard's administrative handler without its local checks: the phone's credential
  // stands in for the appliance's own browser; the administrator code is still required.
  auto admin = [&](const char* pattern, const char* kind) { router.handle(pattern, applianceAdmin(helper, kind)); };
  admin("POST /cameras", "camera");
  admin("POST /cameras/policy", "policy");
  admin("POST /cameras/source", "source");
  // The guard pointer may be null here. The services object itself may not, since it is
  // dereferenced while the routes are being registered.
  phoneConfigurationRoutes(router, helper, s.stateDirectory, s.services->guard);
  router.handle("POST /cameras/installation", phoneCameraInstallation(helper));
  router.handle("POST /cameras/delete", phoneCameraDelete(helper));
  // `nearby`, like `weather` further down, is dereferenced at registration, so it must be set even
  // if no request ever comes.
  router.handle("POST /cameras/discover", discoverCameras(/*preview=*/false, *s.services->nearby));
  router.handle("POST /cameras/connection", cameraConnection);
  // Without onboarding sessions these routes are not registered at all.
  if (s.onboarding) phoneOnboardingRoutes(router, s.onboarding);
  router.handle("GET /health/alerts", healthAlertsHandler(*s.sys, false, s.stateDirectory));
  router.handle("GET /health/services", serviceStatusHandler(*s.sys, false));
  NetworkProbe probe;
  probe.sys = s.sys;
  router.handle("GET /network", networkHandler(false, nullptr, probe));
  admin("POST /network/wifi", "wifi");
  router.handle("POST /site-location", PhoneSiteLocationHandler(*s.services->weather));
  // One upload handler for the router, so one upload runs at a time among its requests.
  router.handle("POST /media/upload", UploadMedia([sys = s.sys] { return openMediaVolume(*sys); }));
  // The sys pointer is used by handlers long after this function returns, so the system must
  // outlive the router.
  router.handle("GET /storage", storageHandler(*s.sys, false, nullptr));
  router.handle("GET /vorn-cloud", vornCloudLicenseLink(s.stateDirectory));
  admin("POST /storage/assign", "storage");
}

}  // namespace vorn::backend
