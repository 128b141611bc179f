// The reader of a camera's device.json on arbitrary text: no crash, and text written from
// what it read reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/cameras/camera_groups.hpp"
#include "json/encode.hpp"
#include "json/object.hpp"

namespace {

using namespace vorn;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const backend::DeviceSource read = backend::parseDeviceSource(text);
  const std::string written = json::Encode(
      json::Object().always("address", read.address).always("vendor", read.vendor).always("channel", read.channel).value());
  const backend::DeviceSource again = backend::parseDeviceSource(written);
  check(again.address == read.address && again.vendor == read.vendor && again.channel == read.channel);
  return 0;
}
