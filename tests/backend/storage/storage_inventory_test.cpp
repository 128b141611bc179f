/*
 * Checks how disks and partitions are read from lsblk and how the recordings and media roles are
 * worked out from them. decodeInventory turns the JSON into BlockDevice trees;
 * describeStorageRoles matches those against fstab text; readStorage runs lsblk, reads fstab,
 * settles the roles and only then drops top-level entries by type and size. The mount table is a
 * further source, which can turn a role read-only while lsblk still calls the device writable. The
 * role rules are tried on hand-made trees and the reading steps mostly on a fake lsblk in a
 * temporary root, with one run of the machine's own program.
 */
#include "backend/storage/storage_inventory.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "json/encode.hpp"
#include "mounted/private_mounts.hpp"
#include "platform/paths.hpp"
#include "support/fake_lsblk.hpp"
#include "support/missing.hpp"

namespace vorn::backend {
namespace {

using testing::FakeLsblk;
using testing::TempRoot;
namespace paths = platform::paths;

// A listing that doesn't decode is reported here and gives an empty vector, so a table loop goes
// on to its next case.
std::vector<BlockDevice> devices(std::string_view listing) {
  auto inv = decodeInventory(listing);
  EXPECT_TRUE(inv) << inv.error().text();
  return inv ? inv->Devices : std::vector<BlockDevice>{};
}

// Roles are compared as JSON, so which optional fields are left out, and their order, is checked
// as well as their values.
std::string rolesText(const std::vector<StorageRole>& roles) { return json::Encode(json::ToValue(roles)); }

// A tree of the shapes the role rules meet: a system disk with root (and possibly the
// recordings bind), a data disk with one partition, and `extra` top-level entries.
std::string tree(std::string_view rootMounts, std::string_view data, std::string_view extra = "") {
  // The root partition has 50 GB free in each tree made here. rootMounts is a JSON array and data
  // the text of sda's children, both pasted in as written.
  std::string s = R"({"blockdevices":[{"name":"nvme0n1","path":"/dev/nvme0n1","type":"disk","size":256000000000,"ro":false,"children":[)"
                  R"({"name":"nvme0n1p2","path":"/dev/nvme0n1p2","type":"part","size":100000000000,"uuid":"root-uuid","fsavail":50000000000,"ro":false,"mountpoints":)" +
                  std::string(rootMounts) + "}]}," +
                  R"({"name":"sda","path":"/dev/sda","type":"disk","size":100000000000,"ro":false,"children":[)" + std::string(data) + "]}";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "]}";
}
std::string volume(std::string_view extra) {
  // extra comes last, so that a key it repeats replaces the one before it: the 20 GB cases give a
  // second size and the read-only case a second ro.
  return R"({"name":"sda1","path":"/dev/sda1","type":"part","size":100000000000,"uuid":"aaaa-bbbb","ro":false,)" + std::string(extra) + "}";
}

// A role starts from its fstab line. No usable line means unassigned, even with a volume mounted
// there; two lines, an empty UUID or a source other than UUID= mean conflict, apart from the bind
// that recordings accept. With one good UUID the tree decides: no match gives missing if the mount
// point is free and conflict if it is taken, one match names a device and its state, and two
// different volumes give conflict. UUIDs match without regard to case, and a device listed under
// two RAID members counts once.
TEST(StorageRoles, FromFstabAndTheTree) {
  const std::string rec = "/srv/korvel-vorn/recordings";
  const std::string media = "/srv/korvel-vorn/media";
  const std::string mountedMedia = volume(R"("mountpoints":["/srv/korvel-vorn/media"],"fsavail":60000000000)");
  struct Case {
    const char* what;
    std::string fstab;
    std::string listing;
    std::string roles;
  };
  const std::string unassigned = R"({"role":"media","status":"unassigned"})";
  // The space cases fit a limit of 5 % of the volume: of 100 GB that is 5 GB, so 4 GB free is low
  // and 6 GB isn't. Recordings also need more than 2 GiB: with 1.5 GB free of 20 GB, above the 1
  // GB that 5 % makes, media is fine and recordings are low, and exactly 2 GiB free on the 30 GB
  // disk is still low. Free bytes appear only where the device is mounted at the role's own path
  // and lsblk gave a figure.
  const Case cases[] = {
      {"nothing assigned", "", tree(R"(["/"])", volume(R"("mountpoints":[null])")),
       R"([{"role":"recordings","status":"unassigned"},)" + unassigned + "]"},
      {"commented line and short line are ignored",
       "#UUID=aaaa-bbbb " + media + " ext4 defaults\nUUID=aaaa-bbbb " + media + "\n",
       tree(R"(["/"])", mountedMedia), R"([{"role":"recordings","status":"unassigned"},)" + unassigned + "]"},
      {"media by upper-case UUID, mounted", "UUID=AAAA-BBBB\t" + media + " ext4 defaults 0 2", tree(R"(["/"])", mountedMedia),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"mounted","device":"/dev/sda1","free":60000000000}])"},
      {"two lines for the mount point",
       "UUID=aaaa-bbbb " + media + " ext4 defaults\nUUID=aaaa-bbbb " + media + " ext4 defaults\n",
       tree(R"(["/"])", mountedMedia), R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"conflict"}])"},
      {"label source", "LABEL=media " + media + " ext4 defaults", tree(R"(["/"])", mountedMedia),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"conflict"}])"},
      {"empty UUID", "UUID= " + media + " ext4 defaults", tree(R"(["/"])", mountedMedia),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"conflict"}])"},
      {"bind source for media is a conflict", "/var/lib/korvel-vorn/recordings " + media + " none bind 0 0",
       tree(R"(["/"])", mountedMedia), R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"conflict"}])"},
      {"UUID of no attached volume", "UUID=cccc " + media + " ext4 defaults", tree(R"(["/"])", mountedMedia),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"conflict"}])"},
      {"UUID of no attached volume, mount point free", "UUID=cccc " + media + " ext4 defaults",
       tree(R"(["/"])", volume(R"("mountpoints":[null])")),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"missing"}])"},
      {"matched but mounted elsewhere", "UUID=aaaa-bbbb " + media + " ext4 defaults",
       tree(R"(["/"])", volume(R"("mountpoints":["/mnt/x"],"fsavail":1)")),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"unmounted","device":"/dev/sda1"}])"},
      {"the same partition under two RAID members counts once", "UUID=aaaa-bbbb " + media + " ext4 defaults",
       tree(R"(["/"])", R"({"name":"md0","path":"/dev/md0","type":"raid1","size":100000000000,"uuid":"aaaa-bbbb","fsavail":60000000000,"mountpoints":["/srv/korvel-vorn/media"]})",
            R"({"name":"sdb","path":"/dev/sdb","type":"disk","size":100000000000,"children":[{"name":"md0","path":"/dev/md0","type":"raid1","size":100000000000,"uuid":"aaaa-bbbb","fsavail":60000000000,"mountpoints":["/srv/korvel-vorn/media"]}]})"),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"mounted","device":"/dev/md0","free":60000000000}])"},
      {"two different volumes with the UUID", "UUID=aaaa-bbbb " + media + " ext4 defaults",
       tree(R"(["/"])", mountedMedia, R"({"name":"sdc","path":"/dev/sdc","type":"disk","size":5,"uuid":"aaaa-bbbb"})"),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"conflict"}])"},
      {"read-only device flag", "UUID=aaaa-bbbb " + media + " ext4 defaults",
       tree(R"(["/"])", volume(R"("mountpoints":["/srv/korvel-vorn/media"],"fsavail":60000000000,"ro":true)")),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"read-only","device":"/dev/sda1","free":60000000000}])"},
      {"no available space from lsblk", "UUID=aaaa-bbbb " + media + " ext4 defaults",
       tree(R"(["/"])", volume(R"("mountpoints":["/srv/korvel-vorn/media"],"fsavail":null)")),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"usage-unavailable","device":"/dev/sda1"}])"},
      {"full", "UUID=aaaa-bbbb " + media + " ext4 defaults",
       tree(R"(["/"])", volume(R"("mountpoints":["/srv/korvel-vorn/media"],"fsavail":0)")),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"full","device":"/dev/sda1","free":0}])"},
      {"media of 100 GB with 4 GB is low", "UUID=aaaa-bbbb " + media + " ext4 defaults",
       tree(R"(["/"])", volume(R"("mountpoints":["/srv/korvel-vorn/media"],"fsavail":4000000000)")),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"low-space","device":"/dev/sda1","free":4000000000}])"},
      {"media of 100 GB with 6 GB is fine", "UUID=aaaa-bbbb " + media + " ext4 defaults",
       tree(R"(["/"])", volume(R"("mountpoints":["/srv/korvel-vorn/media"],"fsavail":6000000000)")),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"mounted","device":"/dev/sda1","free":6000000000}])"},
      {"recordings of 20 GB with 1.5 GB is low by the 2 GiB rule", "UUID=aaaa-bbbb " + rec + " ext4 defaults",
       tree(R"(["/"])", volume(R"("size":20000000000,"mountpoints":["/srv/korvel-vorn/recordings"],"fsavail":1500000000)")),
       R"([{"role":"recordings","status":"low-space","device":"/dev/sda1","free":1500000000},)" + unassigned + "]"},
      {"media of 20 GB with 1.5 GB is fine", "UUID=aaaa-bbbb " + media + " ext4 defaults",
       tree(R"(["/"])", volume(R"("size":20000000000,"mountpoints":["/srv/korvel-vorn/media"],"fsavail":1500000000)")),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"mounted","device":"/dev/sda1","free":1500000000}])"},
      {"mount point taken by another device", "UUID=aaaa-bbbb " + media + " ext4 defaults",
       tree(R"(["/","/srv/korvel-vorn/media"])", volume(R"("mountpoints":[null])")),
       R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"conflict"}])"},
      {"recordings bound from the system disk", "/var/lib/korvel-vorn/recordings " + rec + " none bind 0 0\n",
       tree(R"(["/","/srv/korvel-vorn/recordings"])", volume(R"("mountpoints":[null])")),
       R"([{"role":"recordings","sharedSystemDisk":true,"status":"mounted","device":"/dev/nvme0n1p2","free":50000000000},)" +
           unassigned + "]"},
      {"bind in fstab but not mounted", "/var/lib/korvel-vorn/recordings " + rec + " none bind 0 0\n",
       tree(R"(["/"])", volume(R"("mountpoints":[null])")),
       R"([{"role":"recordings","sharedSystemDisk":true,"status":"unmounted","device":"/dev/nvme0n1p2"},)" + unassigned + "]"},
      {"bound system disk at 2 GiB is low", "/var/lib/korvel-vorn/recordings " + rec + " none bind 0 0\n",
       R"({"blockdevices":[{"name":"vda","path":"/dev/vda","type":"disk","size":30000000000,"children":[{"name":"vda1","path":"/dev/vda1","type":"part","size":30000000000,"fsavail":2147483648,"mountpoints":["/","/srv/korvel-vorn/recordings"]}]}]})",
       R"([{"role":"recordings","sharedSystemDisk":true,"status":"low-space","device":"/dev/vda1","free":2147483648},)" + unassigned + "]"},
      {"a cloned disk also mounted at / makes the bind ambiguous", "/var/lib/korvel-vorn/recordings " + rec + " none bind\n",
       tree(R"(["/","/srv/korvel-vorn/recordings"])", volume(R"("mountpoints":["/"])")),
       R"([{"role":"recordings","sharedSystemDisk":true,"status":"conflict"},)" + unassigned + "]"},
  };
  // A bind line has no UUID, so its device is the volume mounted at /. That is why a second volume
  // mounted at / makes the role a conflict with no device, and why a bind that isn't mounted still
  // names the root partition.
  for (const Case& c : cases) EXPECT_EQ(rolesText(describeStorageRoles(c.fstab, devices(c.listing))), c.roles) << c.what;
}

TEST(StorageInventory, OptionalValuesStayApart) {
  // The empty serial stays a set value while the null model becomes no value, and the output keeps
  // that difference. The null inside mountpoints is kept too, and the unknown key is dropped.
  auto d = devices(R"({"blockdevices":[{"NAME":"sda","path":"/dev/sda","type":"disk","size":5,"serial":"","model":null,"mountpoints":[null,"/x"],"ro":false,"extra":1}]})");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Name, "sda") << "keys match without regard to case";
  ASSERT_TRUE(d[0].Serial);
  EXPECT_EQ(*d[0].Serial, "");
  EXPECT_FALSE(d[0].Model);
  EXPECT_EQ(d[0].toJson().text(), R"({"name":"sda","path":"/dev/sda","type":"disk","size":5,"serial":"","mountpoints":[null,"/x"],"ro":false})");
}

TEST(StorageInventory, SampleInventory) {
  // The sample's numbers fit the role rules above: 12 GB free of 255 GB is under 5 %, which is
  // 12.75 GB, hence low-space although it is far above 2 GiB.
  StorageInventory s = sampleInventory();
  EXPECT_EQ(s.toJson().text(),
            R"({"mode":"preview","blockdevices":[)"
            R"({"name":"nvme0n1","path":"/dev/nvme0n1","type":"disk","size":256000000000,"model":"System SSD","tran":"nvme","ro":false,"children":[)"
            R"({"name":"nvme0n1p1","path":"/dev/nvme0n1p1","type":"part","size":1000000000,"fstype":"vfat","mountpoints":["/boot/efi"],"ro":false},)"
            R"({"name":"nvme0n1p2","path":"/dev/nvme0n1p2","type":"part","size":255000000000,"fstype":"ext4","mountpoints":["/","/srv/korvel-vorn/recordings"],"fsavail":12000000000,"ro":false}]},)"
            R"({"name":"sda","path":"/dev/sda","type":"disk","size":2000000000000,"model":"Internal HDD","serial":"EXAMPLE-HDD-01","tran":"sata","ro":false,"children":[)"
            R"({"name":"sda1","path":"/dev/sda1","type":"part","size":2000000000000,"uuid":"11111111-1111-4111-8111-111111111111","fstype":"ext4","mountpoints":[null],"ro":false}]},)"
            R"({"name":"sdb","path":"/dev/sdb","type":"disk","size":1000000000000,"model":"External USB drive","tran":"usb","ro":false}],)"
            R"("roles":[{"role":"recordings","sharedSystemDisk":true,"status":"low-space","device":"/dev/nvme0n1p2","free":12000000000},{"role":"media","status":"unassigned"}]})");
}

// root must stay the first member, because the other two are built from it in declaration order.
struct LsblkRoot {
  TempRoot root;
  platform::System sys = root.system();
  FakeLsblk lsblk{root, false};
};

TEST(ReadStorage, FiltersTopLevelAfterTheRoles) {
  LsblkRoot f;
  f.lsblk.setListing(R"({"blockdevices":[)"
                     R"({"name":"loop0","path":"/dev/loop0","type":"loop","size":1000,"uuid":"m-1","fsavail":900,"mountpoints":["/srv/korvel-vorn/media"]},)"
                     R"({"name":"sr0","path":"/dev/sr0","type":"rom","size":1000},)"
                     R"({"name":"sdx","path":"/dev/sdx","type":"disk","size":0},)"
                     R"({"name":"md1","path":"/dev/md1","type":"raid10","size":7},)"
                     R"({"name":"mpatha","path":"/dev/mapper/mpatha","type":"mpath","size":7},)"
                     R"({"name":"sda","path":"/dev/sda","type":"disk","size":7,"children":[{"name":"sda1","path":"/dev/sda1","type":"part","size":0}]}]})");
  // The media role sits on a loop device, which the filter removes from the list. Filtering before
  // the roles are settled would lose the match and report the role as missing.
  f.root.write(paths::Fstab, "UUID=m-1 /srv/korvel-vorn/media ext4 defaults\n");
  auto r = readStorage(f.sys, tasks::Context());
  ASSERT_TRUE(r.status) << r.status.error().text();
  std::vector<std::string> names;
  for (const auto& d : r.inventory.Devices) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"md1", "mpatha", "sda"}));
  ASSERT_EQ(r.inventory.Devices.back().Children.size(), 1u) << "children are not filtered";
  EXPECT_EQ(rolesText(r.inventory.Roles),
            R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"mounted","device":"/dev/loop0","free":900}])");
  EXPECT_EQ(r.inventory.Mode, "appliance");
  // The exact arguments are pinned: sizes must come in bytes, since a size given as text fails to
  // decode, and the tree form supplies the nested children that the roles are matched against.
  EXPECT_EQ(f.lsblk.program().callLines().back(),
            "--json --bytes --tree --output NAME,PATH,TYPE,SIZE,MODEL,SERIAL,WWN,PTUUID,TRAN,FSTYPE,UUID,MOUNTPOINTS,FSAVAIL,RO");
}

TEST(ReadStorage, Failures) {
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"exit status", "exit 1"},
      {"garbage", "echo 'NAME SIZE'"},
      {"wrong shape", R"(echo '{"blockdevices":{"name":"sda"}}')"},
      {"size as text", R"(echo '{"blockdevices":[{"name":"sda","size":"1G"}]}')"},
      {"cut off", R"(printf '{"blockdevices":[')"},
  };
  for (const Case& c : cases) {
    LsblkRoot f;
    // The body is the fake program's shell script. Apart from the first, these scripts exit with
    // 0, so the failure has to come from decoding their output.
    f.lsblk.setBody(c.body);
    auto r = readStorage(f.sys, tasks::Context());
    EXPECT_FALSE(r.status) << c.what;
    // A failed read leaves no half-filled lists, although the mode is set all the same.
    EXPECT_TRUE(r.inventory.Devices.empty() && r.inventory.Roles.empty()) << c.what;
    EXPECT_EQ(r.inventory.Mode, "appliance");
  }
}

TEST(ReadStorage, FstabMissingOrUnreadable) {
  LsblkRoot f;
  f.lsblk.setListing(R"({"blockdevices":[{"name":"sda","path":"/dev/sda","type":"disk","size":7}]})");
  // Having no fstab is no error and reads like an empty one, with both roles unassigned.
  auto missing = readStorage(f.sys, tasks::Context());
  ASSERT_TRUE(missing.status);
  EXPECT_EQ(rolesText(missing.inventory.Roles), R"([{"role":"recordings","status":"unassigned"},{"role":"media","status":"unassigned"}])");
  // A directory in place of the file makes reading fail even for root, whom permission bits
  // wouldn't stop.
  std::filesystem::create_directories(f.root.path(paths::Fstab));
  auto unreadable = readStorage(f.sys, tasks::Context());
  EXPECT_FALSE(unreadable.status);
  // Unlike a failed lsblk, this keeps the devices that were read, while the roles are left empty
  // rather than shown as unassigned.
  EXPECT_TRUE(unreadable.inventory.Roles.empty());
  EXPECT_EQ(unreadable.inventory.Devices.size(), 1u);
}

TEST(ReadStorage, HangingLsblkIsKilled) {
  LsblkRoot f;
  // exec puts sleep in the shell's place, so killing the program ends sleep itself. 30 s is longer
  // than the 20 s allowed below, so a read that merely waited for it would fail the test.
  f.lsblk.setBody("exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto r = readStorage(f.sys, tasks::Context());
  EXPECT_FALSE(r.status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The machine's own lsblk (util-linux 2.38 here refuses "--properties-by") behind the seam:
// the whole read works on it and its answer decodes.
TEST(ReadStorage, RealLsblk) {
  if (::access("/usr/bin/lsblk", X_OK) != 0) VORN_SKIP_MISSING() << "no lsblk here";
  TempRoot root;
  std::filesystem::create_directories(root.path("/usr/bin"));
  // The path under the temporary root leads to the real binary, so fstab is still looked up under
  // that root but the disks are the machine's own. Nothing is known about them in advance, so only
  // the two roles and the non-zero sizes are checked.
  std::filesystem::create_symlink("/usr/bin/lsblk", root.path(paths::Lsblk));
  auto r = readStorage(root.system(), tasks::Context());
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.inventory.Roles.size(), 2u);
  for (const BlockDevice& d : r.inventory.Devices) EXPECT_GT(d.Size, 0u) << d.Name;
}

TEST(MountTable, ReadOnlyMounts) {
  const std::string m = "/srv/korvel-vorn/media";
  struct Case {
    const char* what;
    std::string table;
    bool readOnly;
  };
  // In a mount table line the options before the lone dash belong to the mount and the last field
  // to the file system; ro in either makes the mount read-only. Options are compared whole, so
  // rofoo and xro don't count, and so is the path, so media2 isn't media. Lines without the dash
  // or with too few fields are passed over. When two mounts share the path, the later one lies on
  // top, and here it turns the answer to read-only.
  const Case cases[] = {
      {"per-mount ro", "36 25 8:1 / " + m + " ro,relatime shared:1 - ext4 /dev/sda1 rw\n", true},
      {"super-block ro after errors", "36 25 8:1 / " + m + " rw,relatime - ext4 /dev/sda1 ro,errors=remount-ro\n", true},
      {"writable", "36 25 8:1 / " + m + " rw,relatime - ext4 /dev/sda1 rw,errors=remount-ro", false},
      {"ro only as part of a longer option", "36 25 8:1 / " + m + " rw,rofoo - ext4 /dev/sda1 xro", false},
      {"a read-only mount stacked later", "36 25 8:1 / " + m + " rw - ext4 /dev/sda1 rw\n37 36 8:2 / " + m + " ro - ext4 /dev/sdb1 ro\n", true},
      {"another mount point", "36 25 8:1 / /srv/korvel-vorn/media2 ro - ext4 /dev/sda1 ro\n", false},
      {"no separator", "36 25 8:1 / " + m + " ro ext4 /dev/sda1 ro\n", false},
      {"too few fields before", "36 25 / " + m + " ro - ext4 /dev/sda1 ro\n", false},
      {"too few fields after", "36 25 8:1 / " + m + " ro - ext4 ro\n", false},
      {"escaped space compared as written", "36 25 8:1 / /srv/a\\040b ro - ext4 /dev/sda1 ro\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mountReadOnlyIn(c.table, m), c.readOnly) << c.what;
  // The table writes a space as \040, so a caller must pass the path in that escaped form to get a
  // match.
  EXPECT_TRUE(mountReadOnlyIn("36 25 8:1 / /srv/a\\040b ro - ext4 /dev/sda1 ro\n", "/srv/a\\040b"));
  EXPECT_FALSE(storageMountReadOnly("/no/such/mount/point"));
}

// A real tmpfs at the media mount point, remounted read-only: lsblk still reports the
// device writable, the mount table says otherwise.
TEST(StorageRoles, ReadOnlyOverlayFromTheMountTable) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  TempRoot root;
  auto sys = root.system();
  testing::Tmpfs media(root.path(paths::MediaVolume));
  ASSERT_TRUE(media.failure().empty()) << media.failure();
  root.write(paths::Fstab, "UUID=aaaa-bbbb /srv/korvel-vorn/media ext4 defaults\n");
  // The same device list serves both calls, and its ro flag stays false, so only the mount table
  // can change the result.
  auto d = devices(tree(R"(["/"])", volume(R"("mountpoints":["/srv/korvel-vorn/media"],"fsavail":60000000000)")));
  auto writable = storageRoles(sys, d);
  ASSERT_TRUE(writable);
  EXPECT_EQ((*writable)[1].Status, "mounted");
  ASSERT_TRUE(media.remountReadOnly());
  auto readOnly = storageRoles(sys, d);
  ASSERT_TRUE(readOnly);
  EXPECT_EQ((*readOnly)[1].Status, "read-only");
  // Free space is still reported for a read-only role, as in the case where lsblk itself sets the
  // flag.
  EXPECT_EQ((*readOnly)[1].Free, 60000000000ULL);
}

}  // namespace
}  // namespace vorn::backend
