#pragma once
// Which device each camera belongs to, so the live view can show one recorder's channels
// together: from the recorder's device.json, from the name of an onboarded channel, and
// from the bound devices.
#include <string>
#include <string_view>
#include <vector>

#include "backend/cameras/camera_inventory.hpp"
#include "patterns/pattern.hpp"
#include "platform/system.hpp"

namespace vorn::json {
class Fields;
}

namespace vorn::backend {

// The recorder's record of the device a camera belongs to (its device.json).
struct DeviceSource {
  std::string address;
  std::string vendor;
  int channel = 0;
  void fromJson(json::Fields& f);
};

// The record in `text`; empty fields where the text is not one JSON object and space.
DeviceSource parseDeviceSource(std::string_view text);

// The name of an onboarded channel: camera-<a>-<b>-<c>-<d>[-ch<n>].
const patterns::Pattern& legacyCameraID();

// Fills DeviceID, DeviceName, DeviceAddress and Channel of every camera in place, reading
// the bound devices of `stateDirectory` once. Never fails: unreadable inputs leave the
// fallbacks ("camera:" + name, "IP camera" or "DVR / NVR").
void cameraGroups(const platform::System& sys, const std::string& stateDirectory, std::vector<liveCamera>& cameras);

}  // namespace vorn::backend
