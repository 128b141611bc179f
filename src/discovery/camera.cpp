#include "discovery/camera.hpp"

namespace vorn::discovery {

json::Object Camera::toJson() const {
  return json::Object()
      .always("name", Name)
      .always("address", Address)
      .always("service", Service)
      .whenNotEmpty("secureService", SecureService)
      .whenNotEmpty("webUrl", WebURL)
      .whenPresent("activated", Activated)
      .whenNotEmpty("kind", Kind)
      .whenNotEmpty("model", Model)
      .whenNotEmpty("vendor", Vendor)
      .whenNotEmpty("protocols", Protocols)
      .whenNotEmpty("rtspPort", RTSPPort)
      .whenNotEmpty("managementPort", ManagementPort)
      .whenNotEmpty("channels", Channels)
      .whenTrue("needsLogin", NeedsLogin)
      .whenNotEmpty("id", ID);
}

void Camera::fromJson(json::Fields& f) {
  f.get("name", Name)
      .get("address", Address)
      .get("service", Service)
      .get("secureService", SecureService)
      .get("webUrl", WebURL)
      .get("activated", Activated)
      .get("kind", Kind)
      .get("model", Model)
      .get("vendor", Vendor)
      .get("protocols", Protocols)
      .get("rtspPort", RTSPPort)
      .get("managementPort", ManagementPort)
      .get("channels", Channels)
      .get("needsLogin", NeedsLogin)
      .get("id", ID);
}

}  // namespace vorn::discovery
