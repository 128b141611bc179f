// The table of allowed field combinations and the naming of a request.
#include <algorithm>

#include "ip/address.hpp"
#include "patterns/pattern.hpp"
#include "storageadmin/protocol/request.hpp"
#include "updates/reboot_policy.hpp"

namespace vorn::storageadmin {
namespace {

// Anchored at both ends, with groups of 8, 4, 4, 4 and 12 hexadecimal digits in either case.
// Braces or surrounding spaces make it fail.
const patterns::Pattern& uuidPattern() {
  static const patterns::Pattern re("^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$");
  return re;
}

// One bit for each field of Request, so a whole combination is a single number that can serve as a
// case label. A field added to Request needs a bit here and a line in setFields; without them
// Valid() would accept it alongside any allowed shape.
enum Field : unsigned {
  BackupConfiguration = 1u << 0,
  RestoreConfiguration = 1u << 1,
  Role = 1u << 2,
  Volume = 1u << 3,
  Code = 1u << 4,
  CameraField = 1u << 5,
  PhoneApproved = 1u << 6,
  WiFiField = 1u << 7,
  IPv4 = 1u << 8,
  Reboot = 1u << 9,
  CheckUpdates = 1u << 10,
  EnsureUpdateTimers = 1u << 11,
  OpenConsole = 1u << 12,
  ExportRecording = 1u << 13,
  ClipSettingsField = 1u << 14,
  ClearRecordings = 1u << 15,
  ReconcileCameras = 1u << 16,
};

// The fields that are not empty: true, a non-empty text, or a present record.
unsigned setFields(const Request& r) {
  // Only presence is recorded for the nested records; their contents are judged later, in the
  // matching case of Valid().
  unsigned m = 0;
  if (r.backupConfiguration) m |= BackupConfiguration;
  if (r.restoreConfiguration) m |= RestoreConfiguration;
  if (!r.role.empty()) m |= Role;
  if (!r.volume.empty()) m |= Volume;
  if (!r.code.empty()) m |= Code;
  if (r.camera) m |= CameraField;
  if (r.phoneApproved) m |= PhoneApproved;
  if (r.wifi) m |= WiFiField;
  if (r.ipv4) m |= IPv4;
  if (r.reboot) m |= Reboot;
  if (r.checkUpdates) m |= CheckUpdates;
  if (r.ensureUpdateTimers) m |= EnsureUpdateTimers;
  if (r.openConsole) m |= OpenConsole;
  if (r.exportRecording) m |= ExportRecording;
  if (r.clipSettings) m |= ClipSettingsField;
  if (r.clearRecordings) m |= ClearRecordings;
  if (r.reconcileCameras) m |= ReconcileCameras;
  return m;
}

// 24 characters of hexadecimal, either case; whether it is the right code is checked later.
bool wellFormedCode(const std::string& code) {
  if (code.size() != 24) return false;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

bool ClipSettings::valid() const { return minutes == 10 || minutes == 20 || minutes == 30 || minutes == 60; }

// Reduces the request to its mask and looks for an exact match, so one extra field is enough to
// refuse it. Wi-Fi settings with a code give 128 + 16 = 144, which has no case and ends in
// default. Within a case the label guarantees that the optional it names is set, which is why the
// records are dereferenced without a test.
bool Request::Valid() const {
  const unsigned m = setFields(*this);
  switch (m) {
    case BackupConfiguration | PhoneApproved:
      return true;
    case RestoreConfiguration | PhoneApproved:
      // Called without a system, so the time zone is looked up in the production zone database.
      return restoreConfiguration->valid();
    case ReconcileCameras:
      return reconcileCameras->valid();
    case ClipSettingsField:
      return clipSettings->valid();
    case ExportRecording:
      return exportRecording->valid();
    case EnsureUpdateTimers:
    case OpenConsole:
    case CheckUpdates:
    case ClearRecordings | PhoneApproved:
      return true;
    case Role | Volume | PhoneApproved:
      // Phone approval covers only recordings on the system disk; assigning any other volume takes
      // the form with a code.
      return role == "recordings" && volume == "--system-disk";
    case CameraField | PhoneApproved:
      // A policy change is refused under phone approval and has to come with a code, where this
      // flag is not tested.
      return !camera->editPolicy && camera->valid();
    case IPv4:
      return ipv4->valid();
    case WiFiField:
      return wifi->valid();
    case Reboot:
      // A restart now needs no code; a schedule always does.
      return reboot->now && reboot->time.empty();
    case Reboot | Code:
      if (reboot->now) return reboot->time.empty();  // the code is not looked at
      return wellFormedCode(code) && updates::RebootPolicy{reboot->time}.Valid();
    case CameraField | Code:
      return wellFormedCode(code) && camera->valid();
    case Role | Volume | Code:
      if (!wellFormedCode(code)) return false;
      if (role == "recordings" && volume == "--system-disk") return true;
      // The system disk was accepted above for recordings alone. With the role "media",
      // "--system-disk" arrives here and fails the UUID pattern.
      return (role == "recordings" || role == "media") && uuidPattern().fullMatch(volume);
    default:
      return false;
  }
}

// The first test that holds gives the name and nothing is validated. Order matters for camera
// changes: one with both deleteCamera and editPolicy set is named "delete".
std::string Request::Kind() const {
  if (clearRecordings) return "clear-recordings";
  if (reconcileCameras) return "reconcile-cameras";
  if (clipSettings) return "clip-settings";
  if (exportRecording) return "recording-export";
  if (ensureUpdateTimers) return "ensure-update-timers";
  if (openConsole) return "maintenance-console";
  if (checkUpdates) return "update-check";
  if (reboot) return "reboot";
  if (wifi) return "wifi";
  if (ipv4) return "ipv4";
  // Has to stay ahead of the tests below, which dereference the camera.
  if (!camera) return "storage";
  if (camera->deleteCamera) return "delete";
  if (camera->editInstallation) return "installation";
  if (camera->editPolicy) return "policy";
  if (camera->editSource) return "source";
  return "camera";
}

bool privateIPv4(const ip::Address& address) { return address.is4() && address.isPrivate(); }

bool validReconcileCandidates(const std::vector<ReconcileCandidate>& candidates) {
  constexpr std::size_t MaxCandidates = 64;
  // The empty list needs its own test because all_of is true for an empty range.
  if (candidates.empty() || candidates.size() > MaxCandidates) return false;
  auto privateText = [](std::string_view text) {
    auto address = ip::ParseAddress(text);
    return address && privateIPv4(*address);
  };
  // The port is held as an int, so 65536 or -1 is seen as out of range instead of wrapping to a
  // valid port.
  return std::all_of(candidates.begin(), candidates.end(), [&](const ReconcileCandidate& c) {
    return privateText(c.address) && c.rtspPort >= 0 && c.rtspPort <= 65535 &&
           (c.formerAddress.empty() || privateText(c.formerAddress));
  });
}

bool ReconcileRequest::valid() const { return validReconcileCandidates(candidates); }

}  // namespace vorn::storageadmin
