// The reader of the bound-devices file on arbitrary text: no crash, errors are decoding
// errors, and the records it read (scan identities included), written out again in the
// file's form, read back to the same records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/bound_devices.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"

namespace {

using namespace vorn;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string written(const std::vector<discovery::Camera>& list) { return json::Encode(discovery::boundDevicesJson(list)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = discovery::parseBoundDevices(text);
  if (!list) {
    check(json::IsDecodeError(list.error()));
    return 0;
  }
  const std::string first = written(*list);
  auto again = discovery::parseBoundDevices(first);
  check(again.ok());
  check(written(*again) == first);
  return 0;
}
