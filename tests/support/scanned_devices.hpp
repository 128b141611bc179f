#pragma once
// Scan records for tests of what keeps and follows devices: numbered, with a valid id.
#include <string>

#include "discovery/camera.hpp"

namespace vorn::testing {

// 64 hexadecimal digits ending in the number.
inline std::string deviceId(int n) {
  std::string digits = std::to_string(n);
  return std::string(64 - digits.size(), 'a') + digits;
}

inline discovery::Camera scannedDevice(int n, std::string address, int rtspPort = 554) {
  discovery::Camera c;
  c.Name = "Recorder " + std::to_string(n);
  c.Address = std::move(address);
  c.Protocols = {"RTSP"};
  c.RTSPPort = rtspPort;
  c.ID = deviceId(n);
  return c;
}

// The same device as a multicast reply names it: with its serial as scan identity.
inline discovery::Camera identifiedDevice(int n, std::string address, int rtspPort = 554) {
  discovery::Camera c = scannedDevice(n, std::move(address), rtspPort);
  c.Protocols = {"SADP", "RTSP"};
  c.identity = "sadp:SN" + std::to_string(n);
  return c;
}

}  // namespace vorn::testing
