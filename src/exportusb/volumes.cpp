/*
 * Chooses which USB volumes to offer from two inputs, lsblk's tree and the text of fstab.
 * decodeTree reads the JSON into nested device values, and select goes through them in order: the
 * whole disk must pass first, then each partition, or the disk itself when it has none, must pass
 * offered. List fetches both inputs while VolumesFrom takes them as text; from there they share
 * the same steps. A failed read or decode ends the call with an error instead of a shorter list.
 */
#include "exportusb/volumes.hpp"

#include <set>

#include "crypto/sha256.hpp"
#include "exportusb/lsblk.hpp"
#include "files/read_file.hpp"
#include "json/read.hpp"
#include "patterns/pattern.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"
#include "text/lines.hpp"

namespace vorn::exportusb {
namespace {

constexpr std::string_view Columns = "PATH,TYPE,TRAN,FSTYPE,LABEL,MODEL,UUID,SERIAL,PARTUUID,MAJ:MIN,SIZE,RO,MOUNTPOINTS";
constexpr std::size_t MaxListing = 8 << 20;
constexpr std::size_t MaxFstab = 1 << 20;

const patterns::Pattern& blockPath() {
  static const patterns::Pattern p("^/dev/[a-zA-Z0-9_]+$");
  return p;
}

const patterns::Pattern& volumeID() {
  static const patterns::Pattern p("^[a-f0-9]{64}$");
  return p;
}

struct tree {
  std::vector<device> blockdevices;
  void fromJson(json::Fields& f) { f.get("blockdevices", blockdevices); }
};

// The first fields of the lines that count: the sources fstab claims.
std::set<std::string> fstabSources(std::string_view fstab) {
  std::set<std::string> out;
  for (std::string_view line : text::Lines(fstab)) {
    auto fields = text::Fields(line);
    // "UUID=12AB /mnt vfat" gives "UUID=12AB"; blank lines and comments give nothing.
    if (!fields.empty() && fields[0][0] != '#') out.emplace(fields[0]);
  }
  return out;
}

bool claimed(const std::set<std::string>& fstab, const device& c) {
  // fstab may name one volume in several ways; each form is compared as exact text with what lsblk
  // reported.
  for (const std::string& s : {c.path, "UUID=" + c.uuid, "PARTUUID=" + c.partuuid, "/dev/disk/by-uuid/" + c.uuid})
    if (fstab.count(s)) return true;
  return false;
}

bool offered(const device& c, const std::set<std::string>& fstab) {
  // The UUID is required because claimed and identifier both build on it. The path pattern admits
  // names directly under /dev, such as /dev/sdb1, and refuses /dev/mapper/x.
  if (c.ro || c.size == 0 || c.uuid.empty() || !blockPath().fullMatch(c.path)) return false;
  if (claimed(fstab, c)) return false;
  return c.fstype == "ext4" || c.fstype == "vfat" || c.fstype == "exfat";
}

std::string identifier(const device& c, const device& disk) {
  // The NUL after each field keeps the boundaries: without it "ab" + "c" and "a" + "bc" would hash
  // alike. The serial comes from the disk, since c may be a partition. The path is hashed too, so
  // a drive that returns under another device name gets another identifier.
  std::string bytes;
  for (const std::string* s : {&c.path, &c.majMin, &c.uuid, &c.partuuid}) {
    bytes += *s;
    bytes.push_back('\0');
  }
  bytes += disk.serial;
  return crypto::Sha256Hex(bytes);
}

}  // namespace

void device::fromJson(json::Fields& f) {
  f.get("path", path).get("type", type).get("tran", tran).get("fstype", fstype).get("label", label);
  f.get("model", model).get("uuid", uuid).get("serial", serial).get("partuuid", partuuid).get("maj:min", majMin);
  f.get("size", size).get("ro", ro).get("mountpoints", mountpoints).get("children", children);
}

json::Object Volume::toJson() const {
  return json::Object().always("id", ID).always("name", Name).always("size", Size);
}

bool ValidID(std::string_view id) { return volumeID().fullMatch(id); }

bool InUse(const device& d) {
  // Null and empty entries do not count as mounts.
  for (const auto& m : d.mountpoints)
    if (m && !m->empty()) return true;
  // The check goes down the tree: an encrypted or logical volume inside a partition has a type
  // other than "part" and so marks the whole disk as used.
  for (const device& c : d.children)
    if (c.type != "part" || InUse(c)) return true;
  return false;
}

namespace {

Result<tree> decodeTree(std::string_view lsblkJson) {
  tree t;
  if (Status s = json::DecodeFirst(lsblkJson, MaxListing, t, json::Mode::Lenient); !s)
    return Wrap("decode lsblk output", s.error());
  return t;
}

std::vector<Volume> select(const tree& t, std::string_view fstab) {
  const std::set<std::string> sources = fstabSources(fstab);
  std::vector<Volume> out;
  for (const device& disk : t.blockdevices) {
    // One mounted partition rules out the disk's other partitions too.
    if (disk.type != "disk" || disk.tran != "usb" || disk.ro || InUse(disk)) continue;
    std::vector<const device*> candidates;
    for (const device& c : disk.children) candidates.push_back(&c);
    // A file system can lie straight on the disk, without partitions.
    if (candidates.empty()) candidates.push_back(&disk);
    for (const device* c : candidates) {
      if (!offered(*c, sources)) continue;
      Volume v;
      v.ID = identifier(*c, disk);
      v.Name = !c->label.empty() ? c->label : !disk.model.empty() ? disk.model : "USB drive";
      v.Size = c->size;
      v.Path = c->path;
      v.Format = c->fstype;
      out.push_back(std::move(v));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<Volume>> VolumesFrom(std::string_view lsblkJson, std::string_view fstab) {
  auto t = decodeTree(lsblkJson);
  if (!t) return t.error();
  return select(*t, fstab);
}

Result<std::vector<Volume>> List(const platform::System& sys, const tasks::Context& parent) {
  auto listing = RunLsblk(sys, parent, Columns);
  if (!listing) return listing.error();
  auto t = decodeTree(*listing);
  if (!t) return t.error();
  auto fstab = files::ReadFile(sys.path(platform::paths::Fstab), MaxFstab);
  // Without fstab nothing shows which volumes are claimed, so the call fails rather than offer
  // them all.
  if (!fstab) return Wrap("read /etc/fstab", fstab.error());
  return select(*t, *fstab);
}

}  // namespace vorn::exportusb
