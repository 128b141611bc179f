#pragma once
// One video device found on the LAN: the record of every scan answer, of the bound-devices
// file and of the phone's backup. Its JSON keeps the declared key order and leaves out
// what is empty, as the stored files and the phone expect.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "json/object.hpp"

namespace vorn::discovery {

struct Camera {
  std::string Name;
  std::string Address;  // dotted IPv4, the merge key
  std::string Service;  // ONVIF device-service URL, written even when empty
  std::string SecureService;
  std::string WebURL;
  std::optional<bool> Activated;  // only when the device reported it
  std::string Kind;
  std::string Model;
  std::string Vendor;
  std::vector<std::string> Protocols;
  int RTSPPort = 0;
  int ManagementPort = 0;
  int Channels = 0;
  bool NeedsLogin = false;
  std::string ID;  // 64 lower-case hex digits
  // Another record of the same scan claimed this one's identity: neither may be taken for
  // the device that identity names, so both are known by their address alone.
  bool Ambiguous = false;
  // What the ID is derived from; kept in memory only here (the bound-devices file keeps it
  // beside the record, see discovery/bound_devices.hpp).
  std::string identity;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
  bool operator==(const Camera&) const = default;
};

// "dvr", "nvr", "camera", or "" when a model or device-class text does not tell.
std::string modelKind(std::string_view text);

// "http://address:port/" (an IPv6 address in brackets); "" for a port outside 1..65535.
std::string deviceWebURL(std::string_view address, long long port);

}  // namespace vorn::discovery
