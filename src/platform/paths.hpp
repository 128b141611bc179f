#pragma once
// Every absolute path and system program the appliance touches, as on the real machine.
// Code never opens these directly: it asks System::path() for where they live.
// Grouped by who uses them; add new ones to the group that owns them.
#include <string_view>

namespace vorn::platform::paths {

// Programs.
inline constexpr std::string_view Systemctl = "/usr/bin/systemctl";
inline constexpr std::string_view Ffmpeg = "/usr/bin/ffmpeg";
inline constexpr std::string_view Ffprobe = "/usr/bin/ffprobe";
inline constexpr std::string_view Login = "/usr/bin/login";
inline constexpr std::string_view Findmnt = "/usr/bin/findmnt";
inline constexpr std::string_view Nice = "/usr/bin/nice";
inline constexpr std::string_view Nmcli = "/usr/bin/nmcli";
inline constexpr std::string_view Busctl = "/usr/bin/busctl";
inline constexpr std::string_view AssignStorage = "/usr/local/bin/korvel-vorn-assign-storage";
inline constexpr std::string_view Executable = "/usr/local/bin/korvel-vorn";

// Kernel views.
inline constexpr std::string_view Proc = "/proc";
inline constexpr std::string_view Sys = "/sys";
inline constexpr std::string_view SysClassNet = "/sys/class/net";

// Sockets, locks and runtime files.
inline constexpr std::string_view StorageSocket = "/run/korvel-vorn-storage.sock";
inline constexpr std::string_view TerminalSocket = "/run/korvel-vorn-terminal.sock";
inline constexpr std::string_view DashboardRuntime = "/run/korvel-vorn-dashboard";

// Configuration and state.
inline constexpr std::string_view EtcDir = "/etc/korvel-vorn";
inline constexpr std::string_view CamerasDir = "/etc/korvel-vorn/cameras";
inline constexpr std::string_view RecordingSettings = "/etc/korvel-vorn-recording.json";
inline constexpr std::string_view DefaultStateDir = "/var/lib/korvel-vorn";

// Dashboard: version texts, install state and the boot marker.
inline constexpr std::string_view OsVersionFile = "/etc/korvel-vorn-version";
inline constexpr std::string_view BackendReleaseFile = "/etc/korvel-vorn-backend-release";
inline constexpr std::string_view InstallStateFile = "/var/lib/korvel-vorn-install/backend.json";
inline constexpr std::string_view DashboardReadyMarker = "/run/korvel-vorn-dashboard/ready";

// Updater: install lock and state, reboot policy, boot id.
inline constexpr std::string_view InstallDir = "/var/lib/korvel-vorn-install";
inline constexpr std::string_view InstallLock = "/var/lib/korvel-vorn-install/lock";
inline constexpr std::string_view RebootPolicyFile = "/var/lib/korvel-vorn-install/reboot.json";
inline constexpr std::string_view BootIdFile = "/proc/sys/kernel/random/boot_id";
// The background check's staging directory, the only one the automatic installer takes from.
inline constexpr std::string_view UpdatesStateDir = "/var/lib/korvel-vorn-updates";
// The updater's status files: the last check (this boot) and the last backend installation.
inline constexpr std::string_view UpdateCheckStatus = "/run/korvel-vorn-update-status/check.json";
inline constexpr std::string_view UpdateInstallStatus = "/var/lib/korvel-vorn-update-status/install.json";
// The over-the-air updater's downloads, A/B slots and slot files; the restart program used
// where systemctl is missing.
inline constexpr std::string_view OtaDir = "/srv/korvel-vorn/ota";
inline constexpr std::string_view RebootProgram = "/sbin/reboot";
// Left by the operating image after an unexpected shutdown.
inline constexpr std::string_view UncleanShutdownMarker = "/run/korvel-vorn-boot/unclean";

// Privileged helper: one-time codes, the account database, update configuration.
inline constexpr std::string_view RunDir = "/run";
inline constexpr std::string_view CodeFile = "/run/korvel-vorn-storage-code";
inline constexpr std::string_view CodeLock = "/run/korvel-vorn-storage-code.lock";
inline constexpr std::string_view GroupFile = "/etc/group";
inline constexpr std::string_view UpdateFeeds = "/etc/korvel-vorn/updates.json";
inline constexpr std::string_view UpdatePublicKey = "/etc/korvel-vorn/update-public.key";

// Network changes: the lock shared by Wi-Fi and IPv4 changes, and NetworkManager's profiles.
inline constexpr std::string_view NetworkChangeLock = "/run/korvel-vorn-wifi.lock";
inline constexpr std::string_view NetworkManagerConnections = "/etc/NetworkManager/system-connections";

// The system's TLS trust store (devices on the LAN with their own certificates).
inline constexpr std::string_view TrustStore = "/etc/ssl/certs/ca-certificates.crt";

// Maintenance access: the kernel's console device for switching virtual consoles.
inline constexpr std::string_view ConsoleDevice = "/dev/tty0";

// Live view: each camera's runtime directory is this prefix and the camera name, under RunDir.
inline constexpr std::string_view CameraRuntimePrefix = "/run/korvel-vorn-camera-";

// Recorder: the recordings volume and its clip tree.
inline constexpr std::string_view RecordingsVolume = "/srv/korvel-vorn/recordings";
inline constexpr std::string_view RecordingsDir = "/srv/korvel-vorn/recordings/korvel-recordings";
// The font of burnt-in captions on branded exports.
inline constexpr std::string_view CaptionFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Its root file system: a volume on the same device keeps a larger reserve.
inline constexpr std::string_view RootFs = "/";

// Helper's camera and services actions: locks, the shared-disk recordings directory, the
// account database, unit files and drop-ins, and the kiosk browser's start-up folder.
inline constexpr std::string_view CameraConfigLock = "/run/korvel-vorn-camera-config.lock";
inline constexpr std::string_view RecordingStorageLock = "/run/korvel-vorn-storage.lock";
inline constexpr std::string_view SharedRecordingsVolume = "/var/lib/korvel-vorn/recordings";
inline constexpr std::string_view PasswdFile = "/etc/passwd";
inline constexpr std::string_view HelperUnit = "/etc/systemd/system/korvel-vorn-storage@.service";
inline constexpr std::string_view RecorderDropInDir = "/etc/systemd/system/korvel-vorn-record@.service.d";
inline constexpr std::string_view RecorderDropIn = "/etc/systemd/system/korvel-vorn-record@.service.d/90-korvel-recording.conf";
inline constexpr std::string_view UpdateTimerDropInDir = "/etc/systemd/system/korvel-vorn-update.timer.d";
inline constexpr std::string_view UpdateTimerDropIn = "/etc/systemd/system/korvel-vorn-update.timer.d/20-korvel-vorn-schedule.conf";
inline constexpr std::string_view TerminalSocketUnit = "/etc/systemd/system/korvel-vorn-terminal.socket";
inline constexpr std::string_view TerminalServiceUnit = "/etc/systemd/system/korvel-vorn-terminal@.service";
inline constexpr std::string_view ChromiumSettingsDir = "/etc/chromium.d";
inline constexpr std::string_view ChromiumStartup = "/etc/chromium.d/korvel-vorn-startup";

// Configuration backup and restore: the machine identity, the zone database and the local
// zone, the zone setter, the restore lock and the marker of an unfinished restore.
inline constexpr std::string_view DmiProductUUID = "/sys/class/dmi/id/product_uuid";
inline constexpr std::string_view DmiProductSerial = "/sys/class/dmi/id/product_serial";
// The portal link's device identity: the machine id, the CPU information and the host name.
inline constexpr std::string_view MachineId = "/etc/machine-id";
inline constexpr std::string_view CpuInfo = "/proc/cpuinfo";
inline constexpr std::string_view KernelHostname = "/proc/sys/kernel/hostname";
inline constexpr std::string_view ZoneInfoDir = "/usr/share/zoneinfo";
inline constexpr std::string_view LocalTime = "/etc/localtime";
inline constexpr std::string_view Timedatectl = "/usr/bin/timedatectl";
inline constexpr std::string_view RestoreLock = "/run/korvel-vorn-restore.lock";
inline constexpr std::string_view RestorePending = "/etc/korvel-vorn/restore-pending";

// Storage: the block-device listing, udev's event monitor, the role mount points, the mount
// table, the kernel's per-disk directory and the model and add-on folders.
inline constexpr std::string_view Lsblk = "/usr/bin/lsblk";
// USB export: the mount tools and the prefix of each export's private mount directory.
inline constexpr std::string_view Mount = "/usr/bin/mount";
inline constexpr std::string_view Umount = "/usr/bin/umount";
inline constexpr std::string_view ExportMountPrefix = "/run/korvel-vorn-usb-";
inline constexpr std::string_view Stdbuf = "/usr/bin/stdbuf";
inline constexpr std::string_view Udevadm = "/usr/bin/udevadm";
inline constexpr std::string_view Fstab = "/etc/fstab";
inline constexpr std::string_view StorageRolePrefix = "/srv/korvel-vorn/";
inline constexpr std::string_view MediaVolume = "/srv/korvel-vorn/media";
inline constexpr std::string_view SysClassBlock = "/sys/class/block";
inline constexpr std::string_view ModelsDir = "/var/lib/korvel-vorn/models";
inline constexpr std::string_view AddonsDir = "/var/lib/korvel-vorn/addons";
// Hardware profile: the render node, the media server's program and the base AI model.
inline constexpr std::string_view RenderNode = "/dev/dri/renderD128";
inline constexpr std::string_view Go2rtc = "/usr/local/bin/go2rtc";
inline constexpr std::string_view BaseModelState = "/var/lib/korvel-vorn/models/yolov8n.onnx";
inline constexpr std::string_view BaseModelShared = "/usr/share/korvel-vorn/models/yolov8n.onnx";
// The AI add-ons' programs: the object detector, the plate reader and the face embedder.
inline constexpr std::string_view OnnxDetect = "/usr/local/bin/korvel-onnx-detect";
inline constexpr std::string_view OnnxLPR = "/usr/local/bin/korvel-onnx-lpr";
inline constexpr std::string_view OnnxFace = "/usr/local/bin/korvel-onnx-face";

// Remote screen: the kiosk's display socket and its directory, the kiosk's four files, the
// compositor and screen server the kiosk needs, and the tool that makes the directory.
inline constexpr std::string_view ScreenRuntimeDir = "/run/korvel-vorn-screen";
inline constexpr std::string_view DisplaySocket = "/run/korvel-vorn-screen/display.sock";
inline constexpr std::string_view KioskScript = "/usr/local/bin/korvel-vorn-kiosk";
inline constexpr std::string_view ScreenCompositorConfig = "/etc/korvel-vorn-screen/rc.xml";
inline constexpr std::string_view ScreenServerConfig = "/etc/korvel-vorn-screen/wayvnc.conf";
inline constexpr std::string_view ScreenTmpfiles = "/etc/tmpfiles.d/korvel-vorn-screen.conf";
inline constexpr std::string_view Labwc = "/usr/bin/labwc";
inline constexpr std::string_view Wayvnc = "/usr/bin/wayvnc";
inline constexpr std::string_view SystemdTmpfiles = "/usr/bin/systemd-tmpfiles";

// Package bundles and SSH: the package tool, the temporary sources' parent, the firewall
// tool and its configuration.
inline constexpr std::string_view AptGet = "/usr/bin/apt-get";
inline constexpr std::string_view VarTmp = "/var/tmp";
inline constexpr std::string_view Nft = "/usr/sbin/nft";
inline constexpr std::string_view NftablesConf = "/etc/nftables.conf";

}  // namespace vorn::platform::paths
