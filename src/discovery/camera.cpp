/*
 * Converts a Camera to and from JSON fields, guesses a device kind from model text and builds web
 * addresses. The JSON pair shares one set of keys, and the two text helpers answer with an empty
 * string when they have nothing to offer.
 */
#include "discovery/camera.hpp"

#include <array>

#include "text/ascii.hpp"

namespace vorn::discovery {

// Leaves out identity; boundDevicesJson adds it for the file that keeps it.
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
      .whenNotEmpty("id", ID)
      .whenTrue("ambiguous", Ambiguous);
}

// Keys must stay the same as in toJson(), so a new field goes into both.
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
      .get("id", ID)
      .get("ambiguous", Ambiguous);
}

std::string modelKind(std::string_view text) {
  struct Row {
    std::vector<std::string_view> markers;
    std::string_view kind;
  };
  // Rows are tried in order and the first marker found anywhere in the text wins: "DS-7608NI-K2"
  // contains "NI-" and gives "nvr".
  static const std::array<Row, 3> rows = {{
      {{"DVR", "HGHI", "HQHI", "HUHI", "HTHI", "IDS-72"}, "dvr"},
      {{"NVR", "NI-", "NXI-", "NI/", "NXI/"}, "nvr"},
      {{"IPC", "DS-2CD", "DS-2DE", "CAMERA"}, "camera"},
  }};
  std::string upper(text);
  for (char& c : upper) c = text::Upper(c);
  for (const Row& row : rows)
    for (std::string_view m : row.markers)
      if (upper.find(m) != std::string::npos) return std::string(row.kind);
  return "";
}

std::string deviceWebURL(std::string_view address, long long port) {
  if (port < 1 || port > 65535) return "";
  std::string host(address);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace vorn::discovery
