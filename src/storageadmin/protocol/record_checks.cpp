// The checks of the configuration backup and recording export records.
#include <set>
#include <string>

#include "crypto/encoding.hpp"
#include "exportusb/volumes.hpp"
#include "files/read_file.hpp"
#include "ip/address.hpp"
#include "platform/paths.hpp"
#include "storageadmin/protocol/checks.hpp"
#include "storageadmin/protocol/request.hpp"
#include "updates/reboot_policy.hpp"
#include "url/url.hpp"

namespace vorn::storageadmin {
namespace {

namespace paths = platform::paths;

constexpr std::size_t MaxStorage = 2;
constexpr std::size_t MaxZoneBytes = 100;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool privateHost(std::string_view rtsp) {
  auto u = url::Parse(rtsp);
  if (!u) return false;
  auto a = ip::ParseAddress(u->hostname());
  return a && a->isPrivate();
}

bool validStorage(const SavedStorage& s) {
  // Checked as the storage assignment it would be, with a placeholder code.
  Request r;
  r.role = s.role;
  r.volume = s.volume;
  r.code = std::string(24, '0');
  return r.Valid();
}

bool validFormat(const RecordingExport& e) {
  if (e.format == "jpg") return e.bytes <= MaxExportPhotoBytes;
  if (e.format == "mp4") return e.bytes <= maxExportClipBytes;
  return false;
}

}  // namespace

bool validTimezone(const platform::System& sys, std::string_view zone) {
  if (zone.empty() || zone.size() > MaxZoneBytes) return false;
  // Parts of letters, digits, "_", "+" and "-", each starting with a letter: no "..", no
  // absolute path, nothing a command could take for an option.
  size_t part = 0;
  for (size_t i = 0; i <= zone.size(); ++i) {
    if (i == zone.size() || zone[i] == '/') {
      if (i == part) return false;
      part = i + 1;
      continue;
    }
    const char c = zone[i];
    if (i == part && !isLetter(c)) return false;
    if (!(isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-')) return false;
  }
  // The database's own links are followed; a zone file starts with its magic.
  auto head = files::ReadFilePrefix(sys.path(paths::ZoneInfoDir) + "/" + std::string(zone), 4);
  return head && *head == "TZif";
}

bool ConfigurationBackup::valid(const platform::System& sys) const {
  if (schema != 1 || hardwareId.size() != 64 || !crypto::HexDecode(hardwareId)) return false;
  if (cameras.size() > MaxBackupCameras || storage.size() > MaxStorage) return false;
  if (!ClipSettings{clipMinutes}.valid()) return false;
  if (!updates::RebootPolicy{rebootTime}.Valid()) return false;
  if (!timezone.empty() && !validTimezone(sys, timezone)) return false;
  std::set<std::string> names, roles;
  for (const auto& c : cameras) {
    if (!names.insert(c.name).second) return false;
    Camera creation;
    creation.name = c.name;
    creation.rtsp = c.rtsp;
    creation.recordingWindow = c.window;
    creation.retentionDays = c.retentionDays;
    if (!creation.valid() || !privateHost(c.rtsp)) return false;
  }
  for (const auto& s : storage)
    if (!roles.insert(s.role).second || !validStorage(s)) return false;
  return true;
}

bool RecordingExport::valid() const {
  return exportusb::ValidID(volume) && bytes >= 1 && validFormat(*this);
}

}  // namespace vorn::storageadmin
