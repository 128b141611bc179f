// The disk inventory's readers on arbitrary bytes: lsblk's JSON, /etc/fstab, the mount table,
// clip names and disk names. No crash, and what decodes writes back as JSON that reads again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/storage/disk_activity.hpp"
#include "backend/storage/disk_names.hpp"
#include "backend/storage/storage_breakdown.hpp"
#include "backend/storage/storage_inventory.hpp"
#include "json/read.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is also the fstab text and the mount point; the whole is the listing.
  std::string_view firstLine = in.substr(0, in.find('\n'));
  auto inv = backend::decodeInventory(in);
  if (inv) {
    inv->Roles = backend::describeStorageRoles(in, inv->Devices);
    (void)backend::headerDisks(*inv);
    backend::keepDisks(inv->Devices);
    std::string text = inv->toJson().text();
    if (!json::ParseFirst(text)) __builtin_trap();
    if (!backend::decodeInventory(text)) __builtin_trap();
  }
  (void)backend::mountReadOnlyIn(in, firstLine);
  (void)backend::mountReadOnlyIn(in, "/srv/korvel-vorn/media");
  (void)backend::parseClipTime(firstLine);
  auto name = backend::cleanDiskName(in);
  if (name && backend::cleanDiskName(*name) != name) __builtin_trap();
  return 0;
}
