/*
 * Checks how block devices from a JSON listing get an identity and how user names attach to it. A
 * device's own key comes first; when two devices share that key, the identifier falls back to the
 * kernel name and its sysfs diskseq, so a name lasts only while the disk stays plugged in.
 * Listings go through decodeInventory, then annotate fills in the records that the checks read.
 */
#include "backend/storage/disk_names.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using testing::TempRoot;

std::vector<BlockDevice> disks(std::string_view listing) {
  auto inv = decodeInventory(listing);
  EXPECT_TRUE(inv) << inv.error().text();
  return inv ? inv->Devices : std::vector<BlockDevice>{};
}

TEST(DiskKeys, FirstNonBlankRuleWins) {
  struct Case {
    const char* what;
    std::string device;
    std::string key;
  };
  // Model and serial are joined by a NUL, so "AB" with "1" and "A" with "B1" can't give one key.
  // It is appended as a char because a C string literal would end there.
  const Case cases[] = {
      {"WWN first", R"({"wwn":" eui.1 ","serial":"S","ptuuid":"T","uuid":"U"})", "wwn:eui.1"},
      {"blank WWN falls to the serial", R"({"wwn":"  ","model":" M ","serial":"S"})", std::string("serial:M") + '\0' + "S"},
      {"serial without model", R"({"serial":"S","model":null})", std::string("serial:") + '\0' + "S"},
      {"partition table", R"({"serial":"","ptuuid":"T"})", "table:T"},
      {"filesystem", R"({"uuid":"U"})", "filesystem:U"},
      {"nothing", R"({"model":"M"})", ""},
  };
  for (const Case& c : cases) {
    auto d = disks(R"({"blockdevices":[)" + c.device + "]}");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(stableDiskKey(d[0]), c.key) << c.what;
  }
}

TEST(DiskKeys, SameSerialOfOtherModelsDiffers) {
  auto d = disks(R"({"blockdevices":[{"model":"A","serial":"1"},{"model":"B","serial":"1"}]})");
  EXPECT_NE(stableDiskKey(d[0]), stableDiskKey(d[1]));
}

TEST(DiskNames, IdenticalEnclosuresGetAttachmentIdentifiers) {
  TempRoot root;
  auto sys = root.system();
  root.write("/sys/class/block/sdb/diskseq", "17\n");
  root.write("/sys/class/block/sdc/diskseq", "18\n");
  DiskNames names(sys, root.dir().string(), false);
  auto d = disks(R"({"blockdevices":[{"name":"sdb","model":"Box","serial":"000"},{"name":"sdc","model":"Box","serial":"000"},)"
                 R"({"name":"sdd","wwn":"w"},{"name":"sde"},{"name":"../sdb"}]})");
  names.annotate(d);
  EXPECT_EQ(d[0].DiskID, crypto::Sha256Hex("attached:sdb:17"));
  EXPECT_EQ(d[0].NameScope, "attachment");
  EXPECT_EQ(d[1].DiskID, crypto::Sha256Hex("attached:sdc:18"));
  EXPECT_EQ(d[2].NameScope, "saved");
  EXPECT_EQ(d[3].DiskID, "") << "no key and no diskseq: no identifier";
  EXPECT_EQ(d[3].NameScope, "");
  EXPECT_EQ(d[4].DiskID, "") << "a kernel name with a separator reads no file";

  ASSERT_TRUE(names.set(d[0].DiskID, "Left bay", "attachment"));
  auto again = disks(R"({"blockdevices":[{"name":"sdb","model":"Box","serial":"000"},{"name":"sdc","model":"Box","serial":"000"}]})");
  names.annotate(again);
  EXPECT_EQ(again[0].DisplayName, "Left bay");
  EXPECT_EQ(again[1].DisplayName, "");
  // A new diskseq changes the hashed text from attached:sdb:17 to attached:sdb:19, so the name
  // stored under the old hash no longer matches and annotate clears it.
  root.write("/sys/class/block/sdb/diskseq", "19\n");
  names.annotate(again);
  EXPECT_EQ(again[0].DisplayName, "") << "plugged in again: a new identifier";
}

TEST(DiskNames, CleanNames) {
  EXPECT_EQ(cleanDiskName("  Archive \t"), "Archive");
  // U+0085 is a control character, yet here it is trimmed rather than refused, so trimming must
  // come before the control check that rejects U+009F inside a name.
  EXPECT_EQ(cleanDiskName("\u0085Archive\u00a0"), "Archive") << "Unicode white space at the ends is trimmed";
  EXPECT_EQ(cleanDiskName("   "), "");
  EXPECT_FALSE(cleanDiskName("a\u007fb"));
  EXPECT_FALSE(cleanDiskName("a\u009fb"));
  EXPECT_FALSE(cleanDiskName(std::string("a\0b", 3)));
  EXPECT_TRUE(cleanDiskName(std::string(60, 'x')));
  EXPECT_FALSE(cleanDiskName(std::string(61, 'x')));
}

}  // namespace
}  // namespace vorn::backend
