/*
 * Builds the picture of the machine's disks and of the two volumes used for storage, from lsblk's
 * JSON, /etc/fstab and the process's mount table. `readStorage` decodes the device tree, has
 * `storageRoles` match the fstab sources against it, and filters the top-level devices last,
 * because matching needs the full tree. A mounted volume's status comes first from lsblk's figures
 * and is then overruled if the mount itself is read-only. Errors travel beside whatever was read
 * up to then, so a caller can still show a partial inventory.
 */
#include "backend/storage/storage_inventory.hpp"

#include "exportusb/lsblk.hpp"
#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "mounted/mount_table.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"
#include "text/lines.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;

// `BlockDevice::fromJson` reads these names in lower case. A column removed here leaves its field
// at the default: without FSAVAIL, a writable mounted volume would report "usage-unavailable".
constexpr std::string_view Columns = "NAME,PATH,TYPE,SIZE,MODEL,SERIAL,WWN,PTUUID,TRAN,FSTYPE,UUID,MOUNTPOINTS,FSAVAIL,RO";
constexpr std::size_t MaxListing = 8 << 20;
// Caps both /etc/fstab and the mount table, at 4 MiB each.
constexpr std::size_t MaxTable = 4 << 20;
constexpr std::uint64_t RecorderReserve = 2147483648ULL;  // the recorder's smallest free-space reserve

struct Listing {
  std::vector<BlockDevice>* devices;
  void fromJson(json::Fields& f) { f.get("blockdevices", *devices); }
};

// Compares whole entries, so "ro" is found in "noatime,ro" but not in "errors=remount-ro". For the
// last entry `c` is npos and `substr` takes the rest.
bool hasOption(std::string_view list, std::string_view option) {
  while (true) {
    size_t c = list.find(',');
    if (list.substr(0, c) == option) return true;
    if (c == std::string_view::npos) return false;
    list.remove_prefix(c + 1);
  }
}

// The first match wins, so a read-only device that is also full reports "read-only". Low space
// means at most a twentieth free; recordings also have a fixed floor, which matters on volumes
// under 40 GiB. With 2 GB free of 20 GB, the twentieth is 1 GB, so media is "mounted" but
// recordings are "low-space".
std::string mountedStatus(const StorageRole& role, const BlockDevice& d) {
  if (d.ReadOnly) return "read-only";
  if (!d.Free) return "usage-unavailable";
  if (*d.Free == 0) return "full";
  if (*d.Free <= d.Size / 20) return "low-space";
  if (role.Role == RecordingsRole && *d.Free <= RecorderReserve) return "low-space";
  return "mounted";
}

// `matches` points into the device vectors being walked, so those must not change while a `Walk`
// is in use.
struct Walk {
  const StorageRole& role;
  std::string_view mountPoint;
  std::string_view uuid;
  std::vector<const BlockDevice*> matches;
  bool occupied = false;

  // A shared role has no UUID to compare: its source is whichever device holds the root file
  // system.
  bool sourceMatch(const BlockDevice& d) const {
    if (role.Shared) return d.mountedAt("/");
    return d.UUID && text::EqualFold(*d.UUID, uuid);
  }
  // Depth first through all children. lsblk repeats a device under each parent, so a RAID array on
  // two disks appears twice; comparing paths counts it once. A device that is not the source but
  // sits on the role's mount point marks it occupied.
  void visit(const std::vector<BlockDevice>& devices) {
    for (const BlockDevice& d : devices) {
      if (sourceMatch(d)) {
        bool seen = false;
        for (const BlockDevice* m : matches) seen = seen || m->Path == d.Path;
        if (!seen) matches.push_back(&d);
      } else if (d.mountedAt(mountPoint)) {
        occupied = true;
      }
      visit(d.Children);
    }
  }
};

}  // namespace

std::string roleMountPoint(std::string_view role) { return std::string(paths::StorageRolePrefix) + std::string(role); }

bool BlockDevice::mountedAt(std::string_view mountPoint) const {
  for (const auto& m : Mountpoints)
    if (m && *m == mountPoint) return true;
  return false;
}

void BlockDevice::fromJson(json::Fields& f) {
  f.get("name", Name).get("path", Path).get("type", Type).get("size", Size);
  f.get("model", Model).get("serial", Serial).get("wwn", WWN).get("ptuuid", TableUUID);
  f.get("diskId", DiskID).get("displayName", DisplayName).get("nameScope", NameScope);
  f.get("tran", Transport).get("uuid", UUID).get("fstype", Filesystem).get("mountpoints", Mountpoints);
  f.get("fsavail", Free).get("ro", ReadOnly).get("children", Children);
}

// Uses the same keys as `fromJson`, so a change to one belongs in both.
json::Object BlockDevice::toJson() const {
  return json::Object()
      .always("name", Name)
      .always("path", Path)
      .always("type", Type)
      .always("size", Size)
      .whenPresent("model", Model)
      .whenPresent("serial", Serial)
      .whenPresent("wwn", WWN)
      .whenPresent("ptuuid", TableUUID)
      .whenNotEmpty("diskId", DiskID)
      .whenNotEmpty("displayName", DisplayName)
      .whenNotEmpty("nameScope", NameScope)
      .whenPresent("tran", Transport)
      .whenPresent("uuid", UUID)
      .whenPresent("fstype", Filesystem)
      .whenNotEmpty("mountpoints", Mountpoints)
      .whenPresent("fsavail", Free)
      .always("ro", ReadOnly)
      .whenNotEmpty("children", Children);
}

json::Object StorageRole::toJson() const {
  return json::Object()
      .always("role", Role)
      .whenTrue("sharedSystemDisk", Shared)
      .always("status", Status)
      .whenNotEmpty("device", Device)
      .whenPresent("free", Free);
}

json::Object StorageInventory::toJson() const {
  return json::Object().always("mode", Mode).always("blockdevices", Devices).always("roles", Roles);
}

Result<StorageInventory> decodeInventory(std::string_view lsblkJson) {
  StorageInventory inv;
  Listing listing{&inv.Devices};
  if (Status s = json::DecodeFirst(lsblkJson, MaxListing, listing, json::Mode::Lenient); !s)
    return Wrap("decode lsblk output", s.error());
  return inv;
}

// Children go with their parent, so a loop device or optical drive vanishes with all below it. The
// prefix test covers "raid1" and "raid10" alike.
void keepDisks(std::vector<BlockDevice>& devices) {
  std::erase_if(devices, [](const BlockDevice& d) {
    bool diskLike = d.Type == "disk" || d.Type == "mpath" || d.Type.starts_with("raid");
    return d.Size == 0 || !diskLike;
  });
}

InventoryRead readStorage(const platform::System& sys, const tasks::Context& ctx) {
  InventoryRead out;
  auto listing = exportusb::RunLsblk(sys, ctx, Columns);
  if (!listing) {
    out.status = listing.error();
    return out;
  }
  auto inv = decodeInventory(*listing);
  if (!inv) {
    out.status = inv.error();
    return out;
  }
  out.inventory = std::move(*inv);
  // Roles first: a role volume on a loop device or the like is still found.
  auto roles = storageRoles(sys, out.inventory.Devices);
  // A failure here does not return early: the disks are still filtered and delivered, with the
  // error in `status`.
  if (roles) out.inventory.Roles = std::move(*roles);
  else out.status = roles.error();
  keepDisks(out.inventory.Devices);
  return out;
}

Result<std::vector<StorageRole>> storageRoles(const platform::System& sys, const std::vector<BlockDevice>& devices) {
  std::string fstab;
  auto text = files::ReadFile(sys.path(paths::Fstab), MaxTable);
  if (text) fstab = std::move(*text);
  else if (!text.error().is(files::NotFound)) return Wrap("read /etc/fstab", text.error());
  std::vector<StorageRole> roles = describeStorageRoles(fstab, devices);
  // lsblk's flag describes the device, yet a writable device can be mounted read-only, for
  // instance after file system errors. The four statuses tested are those of a mounted volume;
  // "unmounted", "missing" and the like keep their more useful answer.
  for (StorageRole& role : roles) {
    const std::string& s = role.Status;
    if ((s == "full" || s == "mounted" || s == "low-space" || s == "usage-unavailable") &&
        storageMountReadOnly(sys.path(roleMountPoint(role.Role))))
      role.Status = "read-only";
  }
  return roles;
}

std::vector<StorageRole> describeStorageRoles(std::string_view fstab, const std::vector<BlockDevice>& devices) {
  std::vector<StorageRole> roles;
  for (std::string_view name : {RecordingsRole, MediaRole}) {
    StorageRole role;
    role.Role = std::string(name);
    const std::string mountPoint = roleMountPoint(name);
    std::vector<std::string_view> sources;
    // Collects the source of each uncommented line for this mount point. The views point into
    // `fstab`, which must outlive them.
    text::EachLine(fstab, [&](std::string_view line) {
      auto f = text::Fields(line);
      if (f.size() >= 3 && f[0][0] != '#' && f[1] == mountPoint) sources.push_back(f[0]);
      return true;
    });
    // Anything but one recognised source is a conflict: two lines for the mount point, or a source
    // such as "/dev/sda1". The length test turns away a bare "UUID=", which would leave nothing to
    // match.
    if (sources.empty()) {
      role.Status = "unassigned";
    } else if (sources.size() == 1 && name == RecordingsRole && sources[0] == paths::SharedRecordingsVolume) {
      role.Shared = true;
      describeVolume(role, devices, mountPoint, "");
    } else if (sources.size() == 1 && sources[0].starts_with("UUID=") && sources[0].size() > 5) {
      describeVolume(role, devices, mountPoint, sources[0].substr(5));
    } else {
      role.Status = "conflict";
    }
    roles.push_back(std::move(role));
  }
  return roles;
}

void describeVolume(StorageRole& role, const std::vector<BlockDevice>& devices, std::string_view mountPoint,
                    std::string_view uuid) {
  Walk walk{role, mountPoint, uuid, {}};
  walk.visit(devices);
  // Two different devices with the same UUID, as after cloning a disk, cannot be told apart, so
  // neither is named.
  if (walk.occupied || walk.matches.size() > 1) {
    role.Status = "conflict";
    return;
  }
  if (walk.matches.empty()) {
    role.Status = "missing";
    return;
  }
  const BlockDevice& d = *walk.matches.front();
  role.Device = d.Path;
  // For a shared role the device is already mounted at "/", so this checks that the bind to the
  // recordings folder is in place too. `Device` stays filled when unmounted, `Free` does not.
  if (!d.mountedAt(mountPoint)) {
    role.Status = "unmounted";
    return;
  }
  role.Status = mountedStatus(role, d);
  role.Free = d.Free;
}

// Several mounts can be stacked on one point, so the search goes on until a read-only one turns
// up. Either the mount's own options or those of its file system can say "ro".
bool mountReadOnlyIn(std::string_view mountinfo, std::string_view mountPoint) {
  bool readOnly = false;
  mounted::EachMount(mountinfo, [&](const mounted::MountLine& m) {
    if (m.mountPoint != mountPoint) return true;
    readOnly = hasOption(m.options, "ro") || hasOption(m.superOptions, "ro");
    return !readOnly;
  });
  return readOnly;
}

bool storageMountReadOnly(std::string_view mountPoint) {
  // The process's own mount table: never re-rooted.
  auto table = files::ReadFile(std::string(paths::Proc) + "/self/mountinfo", MaxTable);
  return table && mountReadOnlyIn(*table, mountPoint);
}

// The roles are written by hand, not derived from the devices, so the two must be changed
// together.
StorageInventory sampleInventory() {
  auto node = [](std::string name, std::string type, std::uint64_t size) {
    BlockDevice d;
    d.Name = name;
    d.Path = "/dev/" + name;
    d.Type = std::move(type);
    d.Size = size;
    return d;
  };
  auto part = [&](std::string name, std::uint64_t size, std::string fs, std::vector<std::optional<std::string>> mounts) {
    BlockDevice d = node(std::move(name), "part", size);
    d.Filesystem = std::move(fs);
    d.Mountpoints = std::move(mounts);
    return d;
  };
  auto disk = [&](std::string name, std::uint64_t size, std::string model, std::string tran) {
    BlockDevice d = node(std::move(name), "disk", size);
    d.Model = std::move(model);
    d.Transport = std::move(tran);
    return d;
  };
  StorageInventory inv;
  inv.Mode = "preview";
  BlockDevice system = disk("nvme0n1", 256'000'000'000ULL, "System SSD", "nvme");
  system.Children.push_back(part("nvme0n1p1", 1'000'000'000ULL, "vfat", {"/boot/efi"}));
  BlockDevice root = part("nvme0n1p2", 255'000'000'000ULL, "ext4", {"/", roleMountPoint(RecordingsRole)});
  // A twentieth of 255 GB is 12.75 GB, so 12 GB free agrees with the "low-space" set for
  // recordings below.
  root.Free = 12'000'000'000ULL;
  system.Children.push_back(std::move(root));
  BlockDevice hdd = disk("sda", 2'000'000'000'000ULL, "Internal HDD", "sata");
  hdd.Serial = "EXAMPLE-HDD-01";
  // A single null mount point is how lsblk reports an unmounted partition.
  BlockDevice data = part("sda1", 2'000'000'000'000ULL, "ext4", {std::nullopt});
  data.UUID = "11111111-1111-4111-8111-111111111111";
  hdd.Children.push_back(std::move(data));
  inv.Devices = {std::move(system), std::move(hdd), disk("sdb", 1'000'000'000'000ULL, "External USB drive", "usb")};
  StorageRole recordings{std::string(RecordingsRole), true, "low-space", "/dev/nvme0n1p2", 12'000'000'000ULL};
  StorageRole media{std::string(MediaRole), false, "unassigned", "", std::nullopt};
  inv.Roles = {std::move(recordings), std::move(media)};
  return inv;
}

}  // namespace vorn::backend
