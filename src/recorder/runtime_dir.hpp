#pragma once
// The camera's runtime directory (the live directory) as the dashboard reads it: preview
// images, state markers, the camera's device identity and, in direct live mode, the HLS
// outputs. The unit owns the directory itself; the recorder never creates or removes it.
#include <string>
#include <string_view>

#include "json/object.hpp"
#include "recorder/live_directory.hpp"
#include "url/url.hpp"

namespace vorn::recorder {

// Who made the camera, as far as its address tells, for grouping recorder channels.
struct DeviceSource {
  std::string address;  // host name, without port or brackets
  std::string vendor;   // "Hikvision", "Dahua", "EZVIZ" or empty
  int channel = 0;      // recorder channel, 0 for none

  json::Object toJson() const {
    return json::Object().always("address", address).whenNotEmpty("vendor", vendor).whenNotEmpty("channel", channel);
  }
};

DeviceSource deviceSourceOf(const url::URL& address);
// Writes <live>/device.json (mode 0640); failures are ignored.
void saveDeviceSource(const std::string& live, const url::URL& address);

// Removes the HLS outputs of `prefix` ("grid" or "main"): <prefix>-*, <prefix>.m3u8 and
// its temporary.
void removeLiveOutput(const std::string& live, std::string_view prefix);

// <live>/<name>
std::string livePath(std::string_view live, std::string_view name);

}  // namespace vorn::recorder
