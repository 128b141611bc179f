#pragma once
// The USB drives that may take an export: a USB disk nothing uses (not mounted anywhere,
// only plain partitions, writable) and volumes /etc/fstab does not claim, each named by an
// opaque identifier the dashboard can send back.
#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::exportusb {

struct Volume {
  std::string ID;    // hex SHA-256 of path, maj:min, UUID, PARTUUID and the disk's serial
  std::string Name;  // label, else the disk's model, else "USB drive"
  std::uint64_t Size = 0;
  std::string Path;    // not in JSON
  std::string Format;  // "ext4", "vfat" or "exfat"; not in JSON
  json::Object toJson() const;
};

// One node of lsblk's tree as this package reads it (null reads as empty).
struct device {
  std::string path, type, tran, fstype, label, model, uuid, serial, partuuid, majMin;
  std::uint64_t size = 0;
  bool ro = false;
  std::vector<std::optional<std::string>> mountpoints;
  std::vector<device> children;
  void fromJson(json::Fields& f);
};

// The usable volumes in lsblk's order (empty, not an error, when there are none). Every
// failure (lsblk, its output, /etc/fstab, missing included) is returned as it is.
Result<std::vector<Volume>> List(const platform::System& sys, const tasks::Context& parent);

// True when `id` has the form of a volume identifier (64 lower-case hex digits).
bool ValidID(std::string_view id);

// True when anything of `d` is mounted or a child is not a plain partition.
bool InUse(const device& d);

// The selection on lsblk's JSON text and the fstab text (List without the reads).
Result<std::vector<Volume>> VolumesFrom(std::string_view lsblkJson, std::string_view fstab);

}  // namespace vorn::exportusb
