#pragma once
// The disk inventory: the block devices lsblk lists and, for the two storage roles
// (recordings and media), whether /etc/fstab assigns a volume and whether that volume is
// present, mounted, writable and not short of space. The status names are an interface:
// the health alerts key on them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

// One node of lsblk's tree; JSON keys are lsblk's column names in lower case. Optional
// values stay absent when lsblk leaves them out or writes null, apart from empty texts.
struct BlockDevice {
  std::string Name;
  std::string Path;
  std::string Type;
  std::uint64_t Size = 0;
  std::optional<std::string> Model;
  std::optional<std::string> Serial;
  std::optional<std::string> WWN;
  std::optional<std::string> TableUUID;
  std::string DiskID;       // top-level disks, from the disk names
  std::string DisplayName;
  std::string NameScope;
  std::optional<std::string> Transport;
  std::optional<std::string> UUID;
  std::optional<std::string> Filesystem;
  std::vector<std::optional<std::string>> Mountpoints;  // null for an unmounted device
  std::optional<std::uint64_t> Free;                    // bytes available to unprivileged users
  bool ReadOnly = false;                                // the device's read-only flag
  std::vector<BlockDevice> Children;

  bool mountedAt(std::string_view mountPoint) const;
  void fromJson(json::Fields& f);
  json::Object toJson() const;
};

struct StorageRole {
  std::string Role;     // "recordings" or "media"
  bool Shared = false;  // the recordings are bound from the system disk
  std::string Status;   // one of the nine statuses
  std::string Device;
  std::optional<std::uint64_t> Free;
  json::Object toJson() const;
};

struct StorageInventory {
  std::string Mode = "appliance";
  std::vector<BlockDevice> Devices;
  std::vector<StorageRole> Roles;
  json::Object toJson() const;
};

inline constexpr std::string_view RecordingsRole = "recordings";
inline constexpr std::string_view MediaRole = "media";
// "/srv/korvel-vorn/" + role, as fstab, lsblk and the mount table write it.
std::string roleMountPoint(std::string_view role);

// The live inventory. On failure `status` holds the error; the inventory then has only its
// mode (lsblk failed) or no roles (/etc/fstab unreadable).
struct InventoryRead {
  StorageInventory inventory;
  Status status;
};
InventoryRead readStorage(const platform::System& sys, const tasks::Context& ctx);
// The inventory of lsblk's JSON text, before the roles (a decoding error is returned).
Result<StorageInventory> decodeInventory(std::string_view lsblkJson);
// Drops top-level devices of size 0 and of types other than disks, multipath and RAID.
void keepDisks(std::vector<BlockDevice>& devices);

// The fixed inventory of preview mode.
StorageInventory sampleInventory();

// The two role records from /etc/fstab (missing: both unassigned) with the read-only overlay.
Result<std::vector<StorageRole>> storageRoles(const platform::System& sys, const std::vector<BlockDevice>& devices);
std::vector<StorageRole> describeStorageRoles(std::string_view fstab, const std::vector<BlockDevice>& devices);
// Status, Device and Free of a role whose source is known (`uuid` empty for a shared role).
void describeVolume(StorageRole& role, const std::vector<BlockDevice>& devices, std::string_view mountPoint,
                    std::string_view uuid);
// Whether the mount table `mountinfo` holds a read-only mount at `mountPoint` (as written there).
bool mountReadOnlyIn(std::string_view mountinfo, std::string_view mountPoint);
// The same on this process's own /proc/self/mountinfo; false when it cannot be read.
bool storageMountReadOnly(std::string_view mountPoint);

}  // namespace vorn::backend
