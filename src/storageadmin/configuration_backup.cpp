/*
 * Gathers the settings of this machine into one ConfigurationBackup and derives the id that ties
 * the copy to its hardware. backupConfiguration takes the id first, then cameras, storage roles,
 * clip length, restart time and time zone, and validates the result before handing it out. A
 * failed read of a camera source, storage, clip length or restart time ends it with a message,
 * while unreadable camera policies or an unknown zone are left empty. The restore recomputes the
 * id and compares encoded backups, so unchanged settings must produce the same text again.
 */
#include "storageadmin/configuration_backup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <vector>

#include "crypto/encoding.hpp"
#include "crypto/sha256.hpp"
#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "ip/address.hpp"
#include "json/encode.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "recorder/clip_settings.hpp"
#include "storageadmin/camera_config.hpp"
#include "text/ascii.hpp"
#include "text/lines.hpp"
#include "updates/reboot_policy.hpp"
#include "url/url.hpp"

namespace vorn::storageadmin {

namespace paths = platform::paths;

namespace {

// Each label ends in a zero byte, so no value can run into it.
std::string label(std::string_view name) { return std::string(name) + '\0'; }
// The labels keep the two hash inputs apart: the same text read as a machine identity and as a
// network address gives different ids. Changing a label changes the ids built with it, and
// restoreConfiguration then denies backups that hold the old ones.
constexpr std::string_view MachineLabel = "korvel-vorn recovery: machine identity";
constexpr std::string_view NetworkLabel = "korvel-vorn recovery: network addresses";

constexpr size_t MaxCameras = MaxBackupCameras;
constexpr off_t MaxSourceBytes = 2050;  // a source file must be smaller
constexpr size_t MaxSettingsFile = 64 << 10;

Result failed(std::string message) { return Result{{}, {}, std::move(message), false, false}; }

// Placeholder text from firmware would give different machines the same id, so it is turned down
// here. The words are matched in lower case, which is why machineIdentity lowers the text first.
bool usableIdentity(const std::string& v) {
  if (v.size() < 8) return false;
  for (std::string_view bad : {"default", "filled", "serial number", "unknown", "not specified"})
    if (v.find(bad) != std::string::npos) return false;
  // The set is the three characters 0, - and f, not a range. 00000000-0000 and ffffffff contain
  // nothing else and are refused, while 0000000a passes.
  return v.find_first_not_of("0-f") != std::string::npos;
}

std::string machineIdentity(const platform::System& sys) {
  for (auto path : {paths::DmiProductUUID, paths::DmiProductSerial}) {
    auto text = files::ReadFile(sys.path(path), 4096);
    if (!text) continue;
    std::string v = text::Lower(text::Trim(*text));
    if (usableIdentity(v)) return v;
  }
  return {};
}

// The hardware addresses of every interface but loopback, sorted and joined by ",".
std::string networkAddresses(const platform::System& sys) {
  constexpr unsigned long Loopback = 0x8;  // IFF_LOOPBACK
  std::vector<std::string> found;
  std::error_code ec;
  // A directory that cannot be opened sets ec and yields no entries, so the result is then empty.
  for (const auto& e : std::filesystem::directory_iterator(sys.path(paths::SysClassNet), ec)) {
    const std::string dir = e.path().string();
    auto flags = files::ReadFile(dir + "/flags", 64);
    if (!flags) continue;
    unsigned long f = 0;
    try {
      f = std::stoul(std::string(text::Trim(*flags)), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (f & Loopback) continue;
    auto address = files::ReadFile(dir + "/address", 256);
    if (!address) continue;
    std::string a = text::Lower(text::Trim(*address));
    if (!a.empty()) found.push_back(std::move(a));
  }
  // Directory order is not fixed, and without sorting the same interfaces could hash to a
  // different id.
  std::sort(found.begin(), found.end());
  std::string joined;
  // The comma goes in front of every address but the first, so a and b become a,b.
  for (const auto& a : found) (joined.empty() ? joined : joined += ",") += a;
  return joined;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Window, retention and installation mark from the camera's settings files, ".policy"
// over ".conf"; a missing or unreadable file counts as empty.
void readCameraSettings(const platform::System& sys, SavedCamera& c) {
  for (auto ext : {".conf", ".policy"}) {
    auto text = files::ReadFile(cameraFile(sys, c.name, ext), MaxSettingsFile, files::Links::Refuse);
    if (!text) continue;
    for (auto line : text::Lines(*text)) {
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "VORN_RECORD_WINDOW") {
        c.window = std::string(value);
      } else if (key == "VORN_RETENTION_DAYS") {
        auto n = text::Atoi(value);
        // Text that is no number, or one beyond 32 bits such as 3000000000, is stored as 0. In
        // .policy such a value also replaces a good one from .conf.
        c.retentionDays = n && *n >= INT32_MIN && *n <= INT32_MAX ? int(*n) : 0;
      } else if (key == "VORN_CAMERA_NOT_INSTALLED") {
        c.notInstalled = value == "1";
      }
    }
  }
}

// The storage roles whose fstab lines the assignment tool marked as its own.
vorn::Result<std::vector<SavedStorage>> readStorage(const platform::System& sys) {
  std::vector<SavedStorage> out;
  auto fstab = files::ReadFile(sys.path(paths::Fstab), 1 << 20);
  if (!fstab) {
    // No fstab means no assigned roles; other read errors are passed on, so that a backup does not
    // silently lose its storage.
    if (fstab.error().is(files::NotFound)) return out;
    return fstab.error();
  }
  for (auto line : text::Lines(*fstab)) {
    if (line.find("# korvel-vorn ") == std::string_view::npos) continue;
    auto f = text::Fields(line);
    if (f.size() < 6) continue;
    for (std::string_view role : {"recordings", "media"}) {
      if (f[1] != std::string(paths::StorageRolePrefix) + std::string(role)) continue;
      std::string volume(f[0]);
      // The assignment tool is later given the bare id, so UUID=1234-abcd is saved as 1234-abcd.
      if (startsWith(volume, "UUID=")) volume.erase(0, 5);
      // Compares the untouched first field. The saved word takes the place of a volume id and
      // reaches the assignment tool as its volume argument on restore.
      if (role == "recordings" && f[0] == paths::SharedRecordingsVolume) volume = "--system-disk";
      out.push_back(SavedStorage{std::string(role), std::move(volume)});
    }
  }
  return out;
}

// The zone /etc/localtime names through its links, or "" when it is not one of the database.
std::string localZone(const platform::System& sys) {
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(sys.path(paths::LocalTime), ec);
  if (ec) return {};
  const auto base = std::filesystem::weakly_canonical(sys.path(paths::ZoneInfoDir), ec);
  if (ec) return {};
  // Both paths are resolved first, so links in the database's own path do not spoil the
  // comparison. The closing slash keeps a sibling directory with a longer name from matching; what
  // follows it is the zone, such as Europe/Paris.
  const std::string r = resolved.string(), prefix = base.string() + "/";
  return startsWith(r, prefix) ? r.substr(prefix.size()) : std::string();
}

}  // namespace

// Network addresses count only when the firmware gives no usable identity, so replacing a network
// card leaves the id alone on machines that have one.
std::string hardwareRecoveryID(const platform::System& sys) {
  if (std::string id = machineIdentity(sys); !id.empty()) return crypto::Sha256Hex(label(MachineLabel) + id);
  if (std::string net = networkAddresses(sys); !net.empty()) return crypto::Sha256Hex(label(NetworkLabel) + net);
  return {};
}

// The restore marker holds a hash of this text, so a change in the encoding stops an interrupted
// restore from being recognised.
std::string encodeBackup(const ConfigurationBackup& backup) { return json::Encode(backup.toJson().value()); }

Result backupConfiguration(const platform::System& sys) {
  ConfigurationBackup b;
  b.schema = 1;
  b.hardwareId = hardwareRecoveryID(sys);
  if (b.hardwareId.empty()) return failed("Could not identify this server for recovery.");

  const auto names = configuredCameras(sys);
  if (names.size() > MaxCameras) return failed("This server exceeds the phone backup limit of 64 cameras.");
  for (const auto& name : names) {
    const std::string path = cameraFile(sys, name, ".rtsp");
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is refused as not regular. A source of
    // 2049 bytes passes and one of 2050 fails. The read below refuses links again because the
    // entry can change between the two calls.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= MaxSourceBytes)
      return failed("Camera source could not be backed up safely.");
    auto source = files::ReadFile(path, MaxSourceBytes, files::Links::Refuse);
    if (!source) return failed("Camera source unavailable.");
    SavedCamera c;
    c.name = name;
    c.rtsp = std::string(text::Trim(*source));
    readCameraSettings(sys, c);
    b.cameras.push_back(std::move(c));
  }

  auto storage = readStorage(sys);
  if (!storage) {
    log::Printf("read storage assignments: {}", storage.error().text());
    return failed("Saved settings could not be validated for backup.");
  }
  b.storage = std::move(*storage);

  const auto clip = recorder::ReadClipSettings(sys);
  if (clip.error) return failed("Recording settings unavailable.");
  b.clipMinutes = clip.minutes;

  auto reboot = updates::ReadRebootPolicy(sys);
  if (!reboot) return failed("Restart schedule unavailable.");
  b.rebootTime = *reboot;

  b.timezone = localZone(sys);
  struct stat st;
  // The marker's presence is enough; its content is not read here. The restore clears this flag
  // before it compares or hashes a backup.
  b.pendingRestore = ::lstat(sys.path(paths::RestorePending).c_str(), &st) == 0;

  // The restore makes the same check on what it receives, so settings it would turn down are
  // reported now, while the machine still has them.
  if (!b.valid(sys)) return failed("Saved settings could not be validated for backup.");
  Result r{b, {}, "Camera and recording settings ready for encrypted phone backup.", true, false};
  return r;
}

}  // namespace vorn::storageadmin
