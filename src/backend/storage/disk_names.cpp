/*
 * Gives disks identifiers and the owner's names for them, and handles the request that changes a
 * name. annotate derives a key per disk, hashes it into DiskID and picks the scope that decides
 * where its name is looked up: the saved file or the in-memory session_ map. changeName checks the
 * request, reads and annotates the current inventory, finds the disk by that identifier and passes
 * its scope to set. One mutex covers both the map and the file's read-change-write.
 */
#include "backend/storage/disk_names.hpp"

#include "backend/core/local_admin.hpp"
#include "backend/core/local_settings.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha256.hpp"
#include "files/names.hpp"
#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/http_body.hpp"
#include "json/read.hpp"
#include "text/utf8.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

constexpr std::size_t MaxNameFile = 1 << 20;
constexpr std::size_t MaxNamePoints = 60;

std::string trimmedOr(const std::optional<std::string>& v) {
  return v ? std::string(text::Trim(*v)) : std::string();
}

// Unicode white space as Go's unicode.IsSpace sees it.
bool isSpace(unsigned r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// size is the length in bytes, which lets cleanDiskName turn positions in the decoded text back
// into byte offsets.
struct Rune {
  unsigned value;
  std::size_t size;
};

// Decodes the UTF-8 text; an invalid byte reads as U+FFFD of one byte.
std::vector<Rune> runes(std::string_view s) {
  std::vector<Rune> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned r = 0;
    std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : text::Utf8Length(s, i, r);
    if (n == 1 && static_cast<unsigned char>(s[i]) < 0x80) r = static_cast<unsigned char>(s[i]);
    // Stepping one byte past an invalid sequence keeps the loop moving and lets the text after it
    // decode normally.
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    }
    out.push_back({r, n});
    i += n;
  }
  return out;
}

void answer(http::ResponseWriter& w, int status, std::string_view message) {
  http::WriteJson(w, status, json::Object().always("message", message).line());
}

struct NameBody {
  std::optional<std::string> name;
  void fromJson(json::Fields& f) { f.get("name", name); }
};

}  // namespace

// b and e count code points while start and end are byte offsets. For " é " the sizes are 1, 2 and
// 1, so start becomes 1, end becomes 3 and the two bytes of "é" remain. A blank name comes back as
// an empty string, which set takes as removing the name.
std::optional<std::string> cleanDiskName(std::string_view name) {
  auto rs = runes(name);
  std::size_t b = 0, e = rs.size(), start = 0, end = name.size();
  while (b < e && isSpace(rs[b].value)) start += rs[b++].size;
  while (e > b && isSpace(rs[e - 1].value)) end -= rs[--e].size;
  if (e - b > MaxNamePoints) return std::nullopt;
  for (std::size_t i = b; i < e; ++i) {
    unsigned r = rs[i].value;
    // Trimming came first, so a tab at either end is dropped while one inside the name is refused.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return std::nullopt;
  }
  return std::string(name.substr(start, end - start));
}

// Tries hardware identifiers before those written on the disk, which change when it is
// repartitioned or reformatted. The NUL keeps model "AB" with serial "C" apart from model "A" with
// serial "BC". DiskID is a hash of this text, so changing a prefix or the order orphans saved
// names.
std::string stableDiskKey(const BlockDevice& disk) {
  std::string wwn = trimmedOr(disk.WWN);
  if (!wwn.empty()) return "wwn:" + wwn;
  std::string serial = trimmedOr(disk.Serial);
  if (!serial.empty()) return "serial:" + trimmedOr(disk.Model) + std::string(1, '\0') + serial;
  std::string table = trimmedOr(disk.TableUUID);
  if (!table.empty()) return "table:" + table;
  std::string uuid = trimmedOr(disk.UUID);
  if (!uuid.empty()) return "filesystem:" + uuid;
  return {};
}

// The kernel gives a new diskseq when a disk is attached, so after replugging the key differs and
// the old name no longer applies.
std::string diskAttachmentKey(const platform::System& sys, std::string_view kernelName) {
  if (!files::PlainName(kernelName)) return {};
  std::string dir = sys.path(platform::paths::SysClassBlock) + "/" + std::string(kernelName);
  auto seq = files::ReadFile(dir + "/diskseq", 4096);
  if (!seq) return {};
  std::string_view value = text::Trim(*seq);
  if (value.empty()) return {};
  return "attached:" + std::string(kernelName) + ":" + std::string(value);
}

DiskNames::DiskNames(const platform::System& sys, std::string directory, bool preview)
    : sys_(sys), directory_(std::move(directory)), preview_(preview) {}

Result<std::map<std::string, std::string>> DiskNames::load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

// The caller must hold mu_. annotate and set already do, and calling load from them would lock the
// mutex twice.
Result<std::map<std::string, std::string>> DiskNames::loadLocked() {
  std::map<std::string, std::string> names;
  if (preview_ || directory_.empty()) return names;
  auto text = files::ReadFile(directory_ + "/" + std::string(DiskNamesFile), MaxNameFile);
  if (!text) {
    // A file that does not exist yet means no names. Other read errors are returned, so that set
    // does not replace a file it could not read.
    if (text.error().is(files::NotFound)) return names;
    return text.error();
  }
  std::size_t end = 0;
  // Text after the first JSON value makes the file invalid; trailing white space is allowed.
  auto value = json::ParseFirst(*text, json::NoLimit, &end);
  if (!value || !value->is_object() || !text::Trim(std::string_view(*text).substr(end)).empty() ||
      !json::Decode(*value, names, json::Mode::Lenient))
    return Error("invalid disk name file");
  return names;
}

void DiskNames::annotate(std::vector<BlockDevice>& disks) {
  std::lock_guard lock(mu_);
  auto saved = loadLocked();
  std::vector<std::string> keys;
  std::map<std::string, int> count;
  // Keys are counted over the whole list first, because a duplicate may come later than the disk
  // it collides with.
  for (const BlockDevice& d : disks) {
    keys.push_back(preview_ ? "preview:" + d.Name : stableDiskKey(d));
    ++count[keys.back()];
  }
  for (std::size_t i = 0; i < disks.size(); ++i) {
    BlockDevice& d = disks[i];
    std::string key = keys[i];
    std::string scope;
    // Two disks that report the same WWN would share a name, so both fall back to attachment keys.
    // A disk without a key takes the same path.
    if (key.empty() || count[key] > 1) {
      key = diskAttachmentKey(sys_, d.Name);
      scope = "attachment";
    } else {
      scope = preview_ || directory_.empty() ? "session" : "saved";
    }
    // With no key at all the disk's identity fields stay as they came, and it gets no identifier
    // here.
    if (key.empty()) continue;
    d.DiskID = crypto::Sha256Hex(key);
    d.NameScope = scope;
    const std::map<std::string, std::string>* names = &session_;
    // If the file could not be read, the disk still gets its identifier and scope, just no display
    // name.
    if (scope == "saved") names = saved ? &*saved : nullptr;
    d.DisplayName.clear();
    if (names) {
      auto it = names->find(d.DiskID);
      if (it != names->end()) d.DisplayName = it->second;
    }
  }
}

// Scopes other than "saved" touch only the session map. In either store an empty name removes the
// entry.
Status DiskNames::set(const std::string& id, const std::string& name, const std::string& scope) {
  std::lock_guard lock(mu_);
  if (scope != "saved") {
    if (name.empty()) session_.erase(id);
    else session_[id] = name;
    return {};
  }
  // Read again under the lock, so two renames in this process cannot overwrite each other's entry.
  auto names = loadLocked();
  if (!names) return names.error();
  auto it = names->find(id);
  // Skips the write when the name is already stored, or when an unnamed disk is being cleared.
  if (it != names->end() ? it->second == name : name.empty()) return {};
  if (name.empty()) names->erase(id);
  else (*names)[id] = name;
  json::SortedValue file = json::SortedValue::object();
  for (const auto& [k, v] : *names) file[k] = v;
  return saveLocalSettings(directory_, std::string(DiskNamesFile), file);
}

http::Handler DiskNames::changeName() {
  return [this](http::ResponseWriter& w, http::Request& r) {
    std::string id(r.pathValue("id"));
    auto raw = crypto::HexDecode(id);
    // Identifiers are SHA-256 in hex: 64 digits, 32 bytes.
    if (!raw || raw->size() != 32) return answer(w, 404, "Disk not found.");
    NameBody body;
    bool valid = json::IsJsonContentType(r.header("Content-Type"));
    if (valid) {
      r.limitBody(1024);
      auto text = r.readAll();
      // A missing name is refused, but an empty one is valid and clears the name.
      valid = text && json::DecodeFirst(*text, 1024, body, json::Mode::Lenient).ok() && body.name.has_value();
    }
    if (!valid) return answer(w, 400, "Enter a valid disk name.");
    auto name = cleanDiskName(*body.name);
    if (!name) return answer(w, 400, "Use up to 60 characters without control characters.");

    StorageInventory inv;
    if (preview_) {
      inv = sampleInventory();
    } else {
      // Read afresh because the identifier and scope depend on which disks are attached now. The
      // scope comes from this result, not from the request.
      auto read = readStorage(sys_, r.context());
      if (!read.status) return answer(w, 503, "Disk inventory is temporarily unavailable.");
      inv = std::move(read.inventory);
    }
    annotate(inv.Devices);
    const BlockDevice* disk = nullptr;
    for (const BlockDevice& d : inv.Devices)
      if (d.DiskID == id) disk = &d;
    if (!disk) return answer(w, 404, "Disk disconnected. Refresh the list and try again.");
    if (Status s = set(id, *name, disk->NameScope); !s) {
      log::Printf("save disk name: {}", s.error().text());
      return answer(w, 503, "Could not save the disk name.");
    }
    answer(w, 200, "Disk name saved.");
  };
}

}  // namespace vorn::backend
