/*
 * Works out which device each camera belongs to and writes that into the camera's device fields.
 * The address comes from device.json in the camera's runtime directory or, failing that, from the
 * camera's name; a bound device with the same address then supplies the ID and name. Each camera's
 * Name must be set before cameraGroups runs, because both lookups start from it.
 */
#include "backend/cameras/camera_groups.hpp"

#include <unistd.h>

#include <charconv>

#include "discovery/bound_devices.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

// device.json is read only below this size.
constexpr off_t DeviceFileLimit = 2048;

DeviceSource readDeviceSource(const std::string& dir) {
  DeviceSource source;
  if (dir.empty()) return source;
  auto f = openRegular(dir + "/device.json");
  if (!f || f->info.st_size >= DeviceFileLimit) return source;
  char buf[DeviceFileLimit];
  std::size_t used = 0;
  while (used < sizeof buf) {
    ssize_t n = ::read(f->fd.get(), buf + used, sizeof buf - used);
    // A read interrupted by a signal is repeated; end of file or another error ends the loop with
    // what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += std::size_t(n);
  }
  if (used >= sizeof buf) return source;  // grew past the limit while we read it
  return parseDeviceSource(std::string_view(buf, used));
}

}  // namespace

void DeviceSource::fromJson(json::Fields& f) { f.get("address", address).get("vendor", vendor).get("channel", channel); }

DeviceSource parseDeviceSource(std::string_view text) {
  DeviceSource source;
  std::size_t end = 0;
  auto value = json::ParseFirst(text, text.size(), &end);
  // ParseFirst stops after the first value, so the rest is checked here: "{} x" gives an empty
  // record.
  if (!value || text.substr(end).find_first_not_of(" \t\r\n") != std::string_view::npos) return source;
  // A field of the wrong type leaves the others decoded.
  (void)json::Decode(*value, source, json::Mode::Lenient);
  return source;
}

const patterns::Pattern& legacyCameraID() {
  static const patterns::Pattern p("^camera-([0-9]{1,3}-[0-9]{1,3}-[0-9]{1,3}-[0-9]{1,3})(?:-ch([1-9][0-9]*))?$");
  return p;
}

void cameraGroups(const platform::System& sys, const std::string& stateDirectory, std::vector<liveCamera>& cameras) {
  std::vector<discovery::Camera> bound;
  if (auto list = discovery::boundNearby(stateDirectory, false).load()) bound = std::move(*list);

  for (liveCamera& c : cameras) {
    DeviceSource source = readDeviceSource(cameraRuntime(sys, c.Name));
    if (source.address.empty()) {
      if (auto m = legacyCameraID().find(c.Name)) {
        source.address = (*m)[1];
        for (char& ch : source.address)
          if (ch == '-') ch = '.';
        if (!(*m)[2].empty()) {
          int n = 0;
          const std::string& digits = (*m)[2];
          // Digits too large for an int leave the channel unchanged.
          if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec == std::errc()) source.channel = n;
        }
      }
    }
    c.DeviceID = source.address;
    c.DeviceName = source.vendor;
    c.DeviceAddress = source.address;
    c.Channel = source.channel;
    if (!source.address.empty()) {
      for (const discovery::Camera& d : bound) {
        if (d.Address != source.address) continue;
        c.DeviceID = d.ID;
        c.DeviceName = d.Name.empty() ? std::string(text::Trim(d.Vendor + " " + d.Model)) : d.Name;
        break;
      }
    }
    // Reached with an empty ID when no address was found, so such cameras each form a group of
    // their own.
    if (c.DeviceID.empty()) c.DeviceID = "camera:" + c.Name;
    if (c.DeviceName.empty()) c.DeviceName = c.Channel <= 0 ? "IP camera" : "DVR / NVR";
    if (!source.address.empty()) c.DeviceName += " \u00b7 " + source.address;
  }
}

}  // namespace vorn::backend
