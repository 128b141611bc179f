// The USB volume selection on arbitrary lsblk output and fstab text: no crash, and every
// offered volume carries a valid identifier and one of the three formats.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exportusb/volumes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t split = in.find('\0');
  std::string_view listing = in.substr(0, split);
  std::string_view fstab = split == std::string_view::npos ? std::string_view() : in.substr(split + 1);
  auto r = vorn::exportusb::VolumesFrom(listing, fstab);
  if (!r) return 0;
  for (const auto& v : *r) {
    if (!vorn::exportusb::ValidID(v.ID)) __builtin_trap();
    if (v.Format != "ext4" && v.Format != "vfat" && v.Format != "exfat") __builtin_trap();
    if (v.Size == 0 || v.Name.empty()) __builtin_trap();
  }
  return 0;
}
