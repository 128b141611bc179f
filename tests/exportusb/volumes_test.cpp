/*
 * Checks which USB partitions are offered as export volumes, by feeding lsblk-style JSON and fstab
 * text to `VolumesFrom` and comparing the names that come back. The JSON is built from the inside
 * out: `part` makes a partition, `usbDisk` puts a child list into a disk, and `listing` wraps the
 * disks in the top-level object. A case changes a default by repeating its key later in the same
 * object, so the tables rely on the parser keeping the last duplicate. The final test runs `List`
 * against a fake lsblk program and a temporary root, which adds the command line and the fstab
 * read to the path.
 */
#include "exportusb/volumes.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "exportusb/lsblk.hpp"
#include "platform/paths.hpp"
#include "support/fake_lsblk.hpp"

namespace vorn::exportusb {
namespace {

using testing::FakeLsblk;
using testing::TempRoot;

// A USB disk of `children` (JSON list) with the given extra members.
std::string usbDisk(std::string_view children, std::string_view extra = R"("model":"Stick","serial":"S1")") {
  // `extra` follows the fixed members, so `"tran":"sata"` there overrides the earlier
  // `"tran":"usb"`. Passing it also drops the default model and serial.
  return R"({"path":"/dev/sdc","type":"disk","tran":"usb","size":8000,"ro":false,"maj:min":"8:32","mountpoints":[null],)" +
         std::string(extra) + R"(,"children":)" + std::string(children) + "}";
}
// The comma is added only for a non-empty `extra`, since a trailing comma would make the JSON
// invalid.
std::string part(std::string_view extra) {
  return R"({"path":"/dev/sdc1","type":"part","size":4000,"ro":false,"maj:min":"8:33","fstype":"exfat","uuid":"AB-CD","partuuid":"p-1","label":null,"mountpoints":[null])" +
         std::string(extra.empty() ? "" : ",") + std::string(extra) + "}";
}
std::string listing(std::string_view disks) { return R"({"blockdevices":[)" + std::string(disks) + "]}"; }

// A failed result yields an empty list, just like a listing with nothing to offer, so assert
// success before comparing names.
std::vector<std::string> names(const Result<std::vector<Volume>>& r) {
  std::vector<std::string> out;
  if (r)
    for (const Volume& v : *r) out.push_back(v.Name);
  return out;
}

// An unsuitable drive is left out without an error: the call must succeed in each case, even where
// no volume is offered.
TEST(UsbVolumes, SelectionRules) {
  struct Case {
    const char* what;
    std::string listing;
    std::string fstab;
    std::vector<std::string> offered;
  };
  // A mount anywhere below the disk rules out the whole disk: with sdc2 on /mnt/x, the unmounted
  // sdc1 is not offered either. The fstab cases claim the same partition by UUID, PARTUUID, device
  // path and by-uuid link. The device path case starts with blanks and separates its fields with a
  // tab, so the first field must be found by whitespace and not by column.
  const Case cases[] = {
      {"a plain exFAT partition", listing(usbDisk("[" + part("") + "]")), "", {"Stick"}},
      {"its label names it", listing(usbDisk("[" + part(R"("label":"Evidence")") + "]")), "", {"Evidence"}},
      {"no label, no model", listing(usbDisk("[" + part("") + "]", R"("model":null)")), "", {"USB drive"}},
      {"one of two partitions mounted: neither",
       listing(usbDisk("[" + part("") + "," + part(R"("path":"/dev/sdc2","mountpoints":["/mnt/x"])") + "]")), "", {}},
      {"an encrypted container as child", listing(usbDisk("[" + part(R"("type":"crypt")") + "]")), "", {}},
      {"a child's own child mounted",
       listing(usbDisk("[" + part(R"("children":[{"type":"part","mountpoints":["/m"]}])") + "]")), "", {}},
      {"no partition table: the disk itself",
       listing(R"({"path":"/dev/sdd","type":"disk","tran":"usb","size":9000,"ro":false,"fstype":"vfat","uuid":"1234-5678","label":"CAM","model":"Flash"})"),
       "", {"CAM"}},
      {"NTFS", listing(usbDisk("[" + part(R"("fstype":"ntfs")") + "]")), "", {}},
      {"upper-case type name", listing(usbDisk("[" + part(R"("fstype":"VFAT")") + "]")), "", {}},
      {"no filesystem UUID", listing(usbDisk("[" + part(R"("uuid":null)") + "]")), "", {}},
      {"write-protected stick", listing(usbDisk("[" + part("") + "]", R"("ro":true)")), "", {}},
      {"read-only partition", listing(usbDisk("[" + part(R"("ro":true)") + "]")), "", {}},
      {"empty partition", listing(usbDisk("[" + part(R"("size":0)") + "]")), "", {}},
      {"odd device path", listing(usbDisk("[" + part(R"("path":"/dev/../sdc1")") + "]")), "", {}},
      {"SATA disk", listing(usbDisk("[" + part("") + "]", R"("tran":"sata")")), "", {}},
      {"claimed by UUID=", listing(usbDisk("[" + part("") + "]")), "UUID=AB-CD /mnt ext4 defaults 0 0\n", {}},
      {"claimed by PARTUUID=", listing(usbDisk("[" + part("") + "]")), "PARTUUID=p-1 /mnt ext4 defaults\n", {}},
      {"claimed by path", listing(usbDisk("[" + part("") + "]")), "  /dev/sdc1\t/mnt auto\n", {}},
      {"claimed by by-uuid link", listing(usbDisk("[" + part("") + "]")), "/dev/disk/by-uuid/AB-CD /mnt auto\n", {}},
      {"a commented claim does not count", listing(usbDisk("[" + part("") + "]")), "#UUID=AB-CD /mnt ext4\n\n", {"Stick"}},
      {"no drives", listing(""), "", {}},
  };
  for (const Case& c : cases) {
    auto r = VolumesFrom(c.listing, c.fstab);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(names(r), c.offered) << c.what;
  }
}

TEST(UsbVolumes, IdentifierAndJson) {
  auto r = VolumesFrom(listing(usbDisk("[" + part("") + "]")), "");
  ASSERT_TRUE(r && r->size() == 1);
  const Volume& v = r->front();
  // The identifier hashes path, maj:min, filesystem UUID, PARTUUID and the disk's serial, joined
  // by NUL bytes. The explicit length is needed because a plain C string would end at the first
  // NUL: 10 + 5 + 6 + 4 + 2 = 27 bytes.
  EXPECT_EQ(v.ID, crypto::Sha256Hex(std::string("/dev/sdc1\0" "8:33\0" "AB-CD\0" "p-1\0" "S1", 27)));
  EXPECT_TRUE(ValidID(v.ID));
  EXPECT_EQ(v.Path, "/dev/sdc1");
  EXPECT_EQ(v.Format, "exfat");
  // The JSON form carries the identifier but neither the device path nor the format.
  EXPECT_EQ(v.toJson().text(), R"({"id":")" + v.ID + R"(","name":"Stick","size":4000})");
  // A valid identifier has the shape of a lower-case SHA-256 hex string: 64 upper-case digits
  // fail, and so do 63 lower-case ones.
  EXPECT_FALSE(ValidID(std::string(64, 'A')));
  EXPECT_FALSE(ValidID(std::string(63, 'a')));
}

TEST(UsbVolumes, BadListings) {
  // One wrongly typed member, such as a text `size`, fails the whole listing instead of dropping
  // that disk.
  for (const char* text : {"", "not json", R"({"blockdevices":{"a":1}})", R"({"blockdevices":[{"size":"big"}]})", "[1,2]"})
    EXPECT_FALSE(VolumesFrom(text, "")) << text;
}

TEST(UsbVolumes, ListRunsLsblkAndReadsFstab) {
  TempRoot root;
  auto sys = root.system();
  FakeLsblk lsblk(root);
  lsblk.setListing(listing(usbDisk("[" + part("") + "]")));
  // A missing fstab is an error and is not read as a file without claims.
  auto missing = List(sys, tasks::Context());
  EXPECT_FALSE(missing) << "without /etc/fstab the call fails";
  root.write(platform::paths::Fstab, "# none\n");
  auto r = List(sys, tasks::Context());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(names(r), std::vector<std::string>{"Stick"});
  // Two calls, because the `List` that failed for want of fstab had run lsblk as well.
  ASSERT_EQ(lsblk.program().callLines().size(), 2u);
  EXPECT_EQ(lsblk.program().callLines()[0],
            "--json --bytes --tree --properties-by udev,none --output "
            "PATH,TYPE,TRAN,FSTYPE,LABEL,MODEL,UUID,SERIAL,PARTUUID,MAJ:MIN,SIZE,RO,MOUNTPOINTS");
  // The fstab exists by now, so this failure can come only from the program's exit status.
  lsblk.setBody("exit 3");
  EXPECT_FALSE(List(sys, tasks::Context()));
}

}  // namespace
}  // namespace vorn::exportusb
