/*
 * Runs restore, backup and validation of an appliance's configuration in a temporary root, where
 * small shell scripts replace the system programs and record their arguments. A restore first
 * compares the machine id, then takes a lock and writes a marker holding the backup's digest,
 * assigns storage, creates cameras, sets the time zone and finally removes the marker. Tests stop
 * it at different points and look at which files, marker and program calls remain, because a retry
 * relies on them to resume. Backups are compared in their encoded form, so field values and list
 * order both count.
 */
#include "storageadmin/configuration_backup.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "files/file_lock.hpp"
#include "storageadmin/camera_config.hpp"
#include "storageadmin/helper_fixture.hpp"

namespace vorn::storageadmin {
namespace {

using Calls = std::vector<std::string>;

const std::string RecordingsUUID = "0b7d6c2e-1f3a-4c5d-8e9f-0a1b2c3d4e5f";
const std::string MediaUUID = "9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d";
// Begins with the magic bytes of a compiled zone file. The text in zone.tab lacks them, which is
// what sets it apart from a zone below.
const std::string Zone = "TZif2\n";

// A machine with an identity, a small zone database, and fakes of the storage tool (it
// records the role in fstab as the real one does), of findmnt's fstab lookup and of
// timedatectl.
class Recovery : public HelperMachine {
 protected:
  // The fake tool gets the role as $1 and the volume id as $2. Its fstab line is what the fake
  // findmnt later searches, so a second restore can see that storage is already assigned.
  Recovery()
      : assign_(root_, paths::AssignStorage,
                "echo \"UUID=$2 /srv/korvel-vorn/$1 ext4 defaults,nofail 0 2 # korvel-vorn $1\" >> " +
                    root_.path(paths::Fstab)),
        timedatectl_(root_, paths::Timedatectl) {
    root_.write(paths::DmiProductUUID, "4C4C4544-0042-3510-8052-B4C04F4E4D32\n", 0444);
    root_.write(paths::Fstab, "UUID=1111-2222 / ext4 defaults 0 1\n");
    for (auto z : {"Europe/Berlin", "UTC", "Etc/GMT+5", "America/New_York"})
      root_.write(std::string(paths::ZoneInfoDir) + "/" + z, Zone);
    root_.write(std::string(paths::ZoneInfoDir) + "/zone.tab", "# not a zone\n");
    std::filesystem::create_directories(root_.path(paths::ZoneInfoDir) + "/US");
    std::filesystem::create_symlink("../America/New_York", root_.path(paths::ZoneInfoDir) + "/US/Eastern");
    // No fake moves this link, so it has to point at the zone used by sample() from the start.
    // Otherwise a backup taken after a restore would differ from the one restored.
    std::filesystem::create_symlink(root_.path(paths::ZoneInfoDir) + "/Europe/Berlin", root_.path(paths::LocalTime));
    std::filesystem::create_directories(root_.path(paths::InstallDir));
  }

  // findmnt --fstab succeeds only for a mount point that fstab has; the mount-id lookup of
  // camera creations keeps answering as before.
  void SetUp() override {
    // The id comes from the real mount under the temporary root, so the fake's answer agrees with
    // what MountID reports for that directory.
    const int fd = ::open(root_.path(paths::RecordingsVolume).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string id = mounted::MountID(fd);
    ::close(fd);
    // With --fstab, the third argument is looked up with a space on both sides, so a longer path
    // that merely starts with the mount point does not match. The exit status of grep becomes the
    // answer.
    findmnt_.setBody("if [ \"$1\" = --fstab ]; then grep -q \" $3 \" " + root_.path(paths::Fstab) +
                     "; exit $?; fi\necho " + id);
  }

  // Gives a backup that is valid on this machine, because its id is computed from the same sys_.
  // Tests change a single field to make it foreign, different or invalid.
  ConfigurationBackup sample() const {
    ConfigurationBackup b;
    b.schema = 1;
    b.hardwareId = hardwareRecoveryID(sys_);
    // Fields are name, source, recording window, retention days and the not-installed flag.
    // Cameras are in name order, as a backup lists them; another order would break the comparison
    // of encoded texts.
    b.cameras = {{"a", "rtsp://admin:pw@192.168.1.20:554/live", "22:00-06:00", 30, false},
                 {"b", "rtsp://10.0.0.7/stream1", "", 0, true},
                 {"c", "rtsp://[fd00::7]/main", "", 14, false}};
    b.storage = {{"recordings", RecordingsUUID}, {"media", MediaUUID}};
    b.clipMinutes = 20;
    b.rebootTime = "03:30";
    b.timezone = "Europe/Berlin";
    return b;
  }

  // A missing marker reads as empty. A length of 64 therefore means a restore is pending, since
  // the marker is a SHA-256 digest in hex.
  std::string marker() const { return root_.exists(paths::RestorePending) ? root_.read(paths::RestorePending) : ""; }
  std::string camera(const std::string& file) const { return root_.read(std::string(paths::CamerasDir) + "/" + file); }

  testing::FakeProgram assign_;
  testing::FakeProgram timedatectl_;
};

const std::string Restored3 = "Restored 3 camera(s), recording preferences and storage assignments.";

TEST_F(Recovery, RestoresOntoAnEmptyApplianceAndRecognisesItAfterwards) {
  const ConfigurationBackup b = sample();
  ASSERT_TRUE(b.valid(sys_));
  Result r = restoreConfiguration(sys_, b);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, Restored3);
  EXPECT_FALSE(r.denied);

  EXPECT_EQ(camera("a.rtsp"), "rtsp://admin:pw@192.168.1.20:554/live\n");
  EXPECT_EQ(camera("a.conf"), "VORN_RECORD_WINDOW=22:00-06:00\nVORN_RETENTION_DAYS=30\n");
  EXPECT_EQ(camera("b.policy"), "VORN_CAMERA_NOT_INSTALLED=1\n");
  // The order counts too: roles are assigned as the backup lists them, recordings before media.
  EXPECT_EQ(assign_.callLines(), (Calls{"recordings " + RecordingsUUID, "media " + MediaUUID}));
  EXPECT_EQ(root_.read(paths::RecordingSettings), R"({"minutes":20})");
  EXPECT_EQ(timedatectl_.callLines(), (Calls{"set-timezone Europe/Berlin"}));
  EXPECT_FALSE(root_.exists(paths::RestorePending));
  EXPECT_TRUE(root_.exists(paths::RestoreLock));  // never removed

  // The appliance's own backup is now the one restored.
  Result backup = backupConfiguration(sys_);
  ASSERT_TRUE(backup.ok) << backup.message;
  EXPECT_EQ(backup.message, "Camera and recording settings ready for encrypted phone backup.");
  ASSERT_TRUE(backup.configuration);
  // Equal texts show that each encoded field survived the trip through the appliance's files and
  // back.
  EXPECT_EQ(encodeBackup(*backup.configuration), encodeBackup(b));

  // Unchanged, a second restore touches nothing.
  (void)newSystemctlCalls();
  r = restoreConfiguration(sys_, b);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "These camera settings are already restored.");
  EXPECT_EQ(newSystemctlCalls(), Calls{});
  EXPECT_EQ(assign_.callLines().size(), 2u);

  // After any change the settings on the appliance stay as they are.
  Camera policy;
  // Camera c was restored with 14 days. Changing it to 7 makes the appliance differ from the
  // backup, and with the marker gone there is no unfinished restore to resume, so the next attempt
  // is refused.
  policy.name = "c";
  policy.editPolicy = true;
  policy.retentionDays = 7;
  ASSERT_TRUE(configureCamera(sys_, tasks::Context::background(), policy).ok);
  r = restoreConfiguration(sys_, b);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "This server already has camera settings. Existing settings were kept.");
  EXPECT_EQ(camera("c.policy"), "VORN_RECORD_WINDOW=\nVORN_RETENTION_DAYS=7\n");
}

TEST_F(Recovery, AnInterruptedRestoreOfTheSameBackupResumes) {
  const ConfigurationBackup b = sample();
  // The helper process dies while the first camera's recorder starts.
  systemctl_.setBody("[ \"$*\" = \"enable --now korvel-vorn-record@a.service\" ] && kill -9 $PPID\nexit 0");
  // The restore needs a process of its own because the fake systemctl kills its parent, which
  // would otherwise be the test program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)restoreConfiguration(sys_, b);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // SIGKILL cannot be caught, so no cleanup code ran and the files are just as the restore had
  // left them at that moment.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the restore was not interrupted";
  EXPECT_TRUE(root_.exists(std::string(paths::CamerasDir) + "/a.rtsp"));
  EXPECT_FALSE(root_.exists(std::string(paths::CamerasDir) + "/b.rtsp"));
  EXPECT_EQ(marker().size(), 64u);
  // A backup taken now says a restore is unfinished.
  Result backup = backupConfiguration(sys_);
  ASSERT_TRUE(backup.ok) << backup.message;
  // The flag comes from the marker still being present, so a reader of this backup can tell it
  // from one of a finished restore.
  EXPECT_TRUE(backup.configuration->pendingRestore);

  systemctl_.setBody("exit 0");
  (void)newSystemctlCalls();
  Result r = restoreConfiguration(sys_, b);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, Restored3);
  // The first camera stays as it was; only the two others are created.
  Calls enabled;
  // The restore may make other systemctl calls as well; keeping those that begin with "enable
  // --now" leaves one line per camera started.
  for (const auto& c : newSystemctlCalls())
    if (c.rfind("enable --now", 0) == 0) enabled.push_back(c);
  EXPECT_EQ(enabled, (Calls{"enable --now korvel-vorn-record@b.service", "enable --now korvel-vorn-record@c.service"}));
  EXPECT_EQ(assign_.callLines().size(), 2u);  // storage was done before the interruption
  EXPECT_FALSE(root_.exists(paths::RestorePending));
}

TEST_F(Recovery, TheMarkerLetsOnlyItsOwnBackupOverExistingCameras) {
  const ConfigurationBackup a = sample();
  ConfigurationBackup b = sample();
  // One changed field is enough to give b another digest than a, though both name the same cameras
  // and disks.
  b.clipMinutes = 60;
  ConfigurationBackup withFlag = a;
  withFlag.pendingRestore = true;  // ignored by a restore: same digest
  ConfigurationBackup plain = a;
  // The digest is taken with pendingRestore false. A backup fetched during an unfinished restore
  // carries the flag, and it must still match the marker to be able to resume.
  const std::string digestA = crypto::Sha256Hex(encodeBackup(plain));
  // Together with the camera file below, this sets up the state of a restore of A that stopped
  // partway.
  root_.write(paths::RestorePending, digestA, 0600);
  root_.write(std::string(paths::CamerasDir) + "/a.rtsp", "rtsp://192.168.1.20/other\n", 0600);

  Result r = restoreConfiguration(sys_, b);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "This server already has camera settings. Existing settings were kept.");
  EXPECT_EQ(marker(), digestA);
  // The refusal comes before the storage step, so a backup that does not match the marker assigns
  // no disk.
  EXPECT_EQ(assign_.callLines(), Calls{});

  // Backup A may go on, but its camera "a" now has another source.
  r = restoreConfiguration(sys_, withFlag);
  // The digest matches, so the first check lets it through. The comparison of camera a's source
  // then stops it, and the file is not overwritten.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Camera settings changed during recovery. Existing settings were kept.");
  EXPECT_EQ(camera("a.rtsp"), "rtsp://192.168.1.20/other\n");
  EXPECT_EQ(marker(), digestA);

  // Without cameras, B starts afresh.
  std::filesystem::remove(root_.path(paths::CamerasDir) + "/a.rtsp");
  // With no camera left to protect, the marker of A does not block B, and it is gone once B
  // completes.
  r = restoreConfiguration(sys_, b);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(root_.read(paths::RecordingSettings), R"({"minutes":60})");
  EXPECT_EQ(marker(), "");
}

TEST_F(Recovery, ABackupOfAnotherMachineIsDeniedAndChangesNothing) {
  ConfigurationBackup b = sample();
  b.hardwareId = std::string(64, 'a');
  Result r = restoreConfiguration(sys_, b);
  EXPECT_TRUE(r.denied);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "This backup belongs to a different server.");
  // The same backup with this machine's id in capitals is another text, so another machine.
  b.hardwareId = hardwareRecoveryID(sys_);
  for (auto& ch : b.hardwareId) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // The validity check accepts capital hex digits, so the denial below comes from the exact
  // comparison of ids and not from a malformed backup.
  ASSERT_TRUE(b.valid(sys_));
  EXPECT_TRUE(restoreConfiguration(sys_, b).denied);
  EXPECT_FALSE(root_.exists(paths::CamerasDir));
  EXPECT_FALSE(root_.exists(paths::RestorePending));
  // Not even the lock file exists, so the id is compared before the lock is taken.
  EXPECT_FALSE(root_.exists(paths::RestoreLock));
  EXPECT_EQ(newSystemctlCalls(), Calls{});
}

TEST_F(Recovery, ARunningRestoreHoldsOthersOff) {
  auto held = files::TryLock(root_.path(paths::RestoreLock));
  ASSERT_TRUE(held);
  // The call returns with a message instead of waiting for the lock, and it writes no marker,
  // because the marker belongs to whoever holds the lock.
  Result r = restoreConfiguration(sys_, sample());
  EXPECT_EQ(r.message, "A recovery is already running. Try again shortly.");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(root_.exists(paths::RestorePending));
}

TEST_F(Recovery, FailuresLeaveTheMarkerForARetry) {
  // The old disk is gone: the storage tool refuses, no camera is made.
  assign_.setBody("exit 1");
  Result r = restoreConfiguration(sys_, sample());
  EXPECT_EQ(r.message, "Reconnect the previous storage disk, then retry recovery. No disks were formatted.");
  EXPECT_FALSE(root_.exists(std::string(paths::CamerasDir) + "/a.rtsp"));
  // The marker is written before storage is assigned, so even a failure at this first step can be
  // retried.
  EXPECT_EQ(marker().size(), 64u);
  struct stat st = lstatOf(paths::RestorePending);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The zone cannot be set: everything before it is done and stays done.
  assign_.setBody("echo \"UUID=$2 /srv/korvel-vorn/$1 ext4 defaults 0 2 # korvel-vorn $1\" >> " + root_.path(paths::Fstab));
  timedatectl_.setBody("exit 1");
  r = restoreConfiguration(sys_, sample());
  EXPECT_EQ(r.message, "Cameras restored; the saved time zone could not be applied. Retry recovery.");
  // The time zone comes after the cameras, so its failure leaves all three in place. The marker is
  // what lets the next attempt past them.
  EXPECT_TRUE(root_.exists(std::string(paths::CamerasDir) + "/c.rtsp"));
  EXPECT_EQ(marker().size(), 64u);
  timedatectl_.setBody("exit 0");
  r = restoreConfiguration(sys_, sample());
  // The message counts the cameras in the backup, not those created by this attempt: they already
  // existed here.
  EXPECT_EQ(r.message, Restored3);
  EXPECT_EQ(marker(), "");
}

TEST_F(Recovery, TheBudgetEndsCommandsThatHang) {
  // With exec the sleep replaces the shell, so ending the started process ends the sleep as well
  // and leaves no child behind.
  findmnt_.setBody("exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  Result r = restoreConfiguration(sys_, sample(), std::chrono::milliseconds(300));
  EXPECT_FALSE(r.ok);
  // Both storage roles and every later command share the one limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_EQ(marker().size(), 64u);
}

struct ZoneCase {
  const char* zone;
  bool valid;
};

TEST_F(Recovery, TimeZonesAreNamesOfTheZoneDatabase) {
  const std::vector<ZoneCase> cases = {
      {"Europe/Berlin", true},
      {"UTC", true},
      {"Etc/GMT+5", true},
      {"US/Eastern", true},  // a link of the database itself
      {"../../../../etc/passwd", false},
      {"Europe/../Europe/Berlin", false},
      {"Europe/./Berlin", false},
      {"/usr/share/zoneinfo/UTC", false},
      {"Europe//Berlin", false},
      {"Europe/Berlin/", false},
      {"-h", false},
      {"Europe/Berlin\n", false},
      {"Europe/Ber lin", false},
      {"Nowhere/City", false},
      {"Europe", false},    // a folder
      {"zone.tab", false},  // a file of the database that is no zone
      {"", false},
  };
  // Names that climb out of the folder or contain empty or dot parts are refused even where the
  // path would lead to a real zone, as with "Europe/../Europe/Berlin".
  for (const auto& c : cases) EXPECT_EQ(validTimezone(sys_, c.zone), c.valid) << c.zone;
  EXPECT_FALSE(validTimezone(sys_, std::string(101, 'A')));

  // The backup's own check and the request's.
  ConfigurationBackup b = sample();
  b.timezone = "../../../../etc/passwd";
  EXPECT_FALSE(b.valid(sys_));
  Request request;
  request.restoreConfiguration = b;
  // Set so that the refusal is not owed to a missing phone approval.
  request.phoneApproved = true;
  // Valid() is given no System, so the request's check has to judge the name without looking into
  // the zone database.
  EXPECT_FALSE(request.Valid());
  b.timezone = "";
  // An empty zone is allowed in a backup, although validTimezone refuses it: it means that no zone
  // was saved.
  EXPECT_TRUE(b.valid(sys_));
}

TEST_F(Recovery, BackupChecks) {
  struct Case {
    const char* label;
    void (*change)(ConfigurationBackup&);
  };
  const std::vector<Case> invalid = {
      {"65 cameras",
       [](ConfigurationBackup& b) {
         b.cameras.clear();
         // One more than the limit of 64. Each camera is acceptable by itself, so the count is the
         // reason for refusal.
         for (int i = 0; i < 65; ++i) b.cameras.push_back({"cam" + std::to_string(i), "rtsp://10.0.0.1/", "", 0, false});
       }},
      {"two media roles", [](ConfigurationBackup& b) { b.storage = {{"media", MediaUUID}, {"media", RecordingsUUID}}; }},
      {"media on the system disk", [](ConfigurationBackup& b) { b.storage = {{"media", "--system-disk"}}; }},
      {"public camera", [](ConfigurationBackup& b) { b.cameras[0].rtsp = "rtsp://8.8.8.8/live"; }},
      {"host name", [](ConfigurationBackup& b) { b.cameras[0].rtsp = "rtsp://camera.local/live"; }},
      {"same name twice", [](ConfigurationBackup& b) { b.cameras[1].name = "a"; }},
      {"bad window", [](ConfigurationBackup& b) { b.cameras[0].window = "09:00-09:00"; }},
      {"clip 15", [](ConfigurationBackup& b) { b.clipMinutes = 15; }},
      {"restart 24:00", [](ConfigurationBackup& b) { b.rebootTime = "24:00"; }},
      {"schema 2", [](ConfigurationBackup& b) { b.schema = 2; }},
      {"short id", [](ConfigurationBackup& b) { b.hardwareId.pop_back(); }},
      {"id not hex", [](ConfigurationBackup& b) { b.hardwareId[0] = 'g'; }},
  };
  for (const auto& c : invalid) {
    // Each case starts from a fresh valid sample, so one change cannot hide another and the label
    // names the rule that was broken.
    ConfigurationBackup b = sample();
    c.change(b);
    EXPECT_FALSE(b.valid(sys_)) << c.label;
  }
  ConfigurationBackup b = sample();
  // The system disk may hold recordings, while the media role is refused it above. An empty
  // restart time and a not-installed camera that has a window are valid too.
  b.storage = {{"recordings", "--system-disk"}};
  b.rebootTime = "";
  b.cameras[0].notInstalled = true;
  EXPECT_TRUE(b.valid(sys_));
}

TEST_F(Recovery, BackupReadsTheAppliancesFiles) {
  const std::string cams(paths::CamerasDir);
  root_.write(cams + "/yard.rtsp", "  rtsp://10.1.2.3/x \n", 0600);
  root_.write(cams + "/yard.conf", "VORN_RECORD_WINDOW=08:00-18:00\nVORN_RETENTION_DAYS=12\n", 0600);
  // The policy file overrides the conf file key by key. It has no window, so 08:00-18:00 stays;
  // its unreadable retention gives 0 instead of falling back to 12; and its flag marks the camera
  // as not installed.
  root_.write(cams + "/yard.policy", "VORN_RETENTION_DAYS=oops\nVORN_CAMERA_NOT_INSTALLED=1\n", 0600);
  // An entry counts when it has its full set of fields and ends in the marker comment with its
  // role. That leaves the last two lines: the bind mount is reported as "--system-disk" and the
  // other by its UUID.
  root_.write(paths::Fstab,
              "UUID=1111 / ext4 defaults 0 1\n"
              "UUID=" + MediaUUID + " /srv/korvel-vorn/media ext4 defaults 0 2\n"                   // not marked
              "UUID=" + RecordingsUUID + " /srv/korvel-vorn/recordings # korvel-vorn \n"               // 4 fields
              "/var/lib/korvel-vorn/recordings /srv/korvel-vorn/recordings none bind 0 0 # korvel-vorn recordings\n"
              "UUID=" + MediaUUID + " /srv/korvel-vorn/media ext4 nofail 0 2 # korvel-vorn media\n");
  // A plain file as the local zone names none.
  std::filesystem::remove(root_.path(paths::LocalTime));
  root_.write(paths::LocalTime, Zone);

  Result r = backupConfiguration(sys_);
  ASSERT_TRUE(r.ok) << r.message;
  // No zone could be read, so the timezone key is absent rather than empty. This test writes no
  // recording or restart settings, and the backup has 10 minutes and 00:00.
  EXPECT_EQ(encodeBackup(*r.configuration),
            R"({"schema":1,"hardwareId":")" + hardwareRecoveryID(sys_) +
                R"(","cameras":[{"name":"yard","rtsp":"rtsp://10.1.2.3/x","recordingWindow":"08:00-18:00",)"
                R"("retentionDays":0,"notInstalled":true}],"storage":[{"role":"recordings","volume":"--system-disk"},)"
                R"({"role":"media","volume":")" + MediaUUID + R"("}],"clipMinutes":10,"rebootTime":"00:00"})");
}

TEST_F(Recovery, BackupRefusesWhatItCannotSaveSafely) {
  const std::string cams(paths::CamerasDir);
  // The prefix has 16 characters, so the file comes to exactly 2050 bytes.
  root_.write(cams + "/big.rtsp", "rtsp://10.0.0.1/" + std::string(2050 - 16, 'x'), 0600);
  EXPECT_EQ(backupConfiguration(sys_).message, "Camera source could not be backed up safely.");
  std::filesystem::remove(root_.path(cams + "/big.rtsp"));
  // Without the .rtsp ending this file is not taken for a camera. The link to it has the ending
  // and a good source behind it, but is refused for being a link.
  root_.write(cams + "/real", "rtsp://10.0.0.1/\n", 0600);
  std::filesystem::create_symlink("real", root_.path(cams + "/link.rtsp"));
  EXPECT_EQ(backupConfiguration(sys_).message, "Camera source could not be backed up safely.");
  std::filesystem::remove(root_.path(cams + "/link.rtsp"));
  for (int i = 0; i < 65; ++i) root_.write(cams + "/c" + std::to_string(i) + ".rtsp", "rtsp://10.0.0.1/\n", 0600);
  EXPECT_EQ(backupConfiguration(sys_).message, "This server exceeds the phone backup limit of 64 cameras.");
  std::filesystem::remove(root_.path(cams + "/c0.rtsp"));
  // Removing one of the 65 leaves exactly 64, which is still allowed.
  EXPECT_TRUE(backupConfiguration(sys_).ok);
  // 15 is no accepted clip length. The backup fails instead of substituting another value, so a
  // phone does not store settings the appliance never had.
  root_.write(paths::RecordingSettings, R"({"minutes":15})");
  EXPECT_EQ(backupConfiguration(sys_).message, "Recording settings unavailable.");
}

TEST_F(Recovery, TheRecoveryIdComesFromTheMachineOrItsNetworkHardware) {
  const std::string fromUUID = hardwareRecoveryID(sys_);
  EXPECT_EQ(fromUUID.size(), 64u);
  EXPECT_EQ(fromUUID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Letter case and surrounding space do not matter.
  root_.write(paths::DmiProductUUID, "  4c4c4544-0042-3510-8052-b4c04f4e4d32");
  EXPECT_EQ(hardwareRecoveryID(sys_), fromUUID);

  // Placeholders fall through to the serial, then to the network addresses.
  root_.write(paths::DmiProductUUID, "00000000-0000-0000-0000-000000000000\n");
  root_.write(paths::DmiProductSerial, "To Be Filled By O.E.M.\n");
  const std::string net(paths::SysClassNet);
  // Bit 0x8 of the interface flags marks loopback: 0x9 has it, while 0x1003 for eth0 below does
  // not.
  root_.write(net + "/lo/flags", "0x9\n");
  root_.write(net + "/lo/address", "00:00:00:00:00:00\n");
  // With no usable source the id is empty, and a backup is then refused, since it could not be
  // tied to any machine.
  EXPECT_EQ(hardwareRecoveryID(sys_), "");
  EXPECT_EQ(backupConfiguration(sys_).message, "Could not identify this server for recovery.");
  root_.write(net + "/eth0/flags", "0x1003\n");
  root_.write(net + "/eth0/address", "AA:BB:CC:00:11:22\n");
  const std::string fromNet = hardwareRecoveryID(sys_);
  EXPECT_EQ(fromNet.size(), 64u);
  EXPECT_NE(fromNet, fromUUID);
  // The address is no longer zero, so what keeps it out is being loopback and not being blank.
  root_.write(net + "/lo/address", "00:00:00:00:00:01\n");  // loopback never counts
  EXPECT_EQ(hardwareRecoveryID(sys_), fromNet);
  root_.write(net + "/wlan0/flags", "0x1003\n");
  root_.write(net + "/wlan0/address", "aa:bb:cc:00:11:23\n");
  // While the id rests on network addresses, adding an adapter changes it, and earlier backups
  // then count as another machine's.
  EXPECT_NE(hardwareRecoveryID(sys_), fromNet);
  root_.write(paths::DmiProductSerial, "PF3XY12Z\n");
  // A real serial takes over from the network addresses, although both adapters are still there.
  EXPECT_NE(hardwareRecoveryID(sys_), fromNet);
  EXPECT_NE(hardwareRecoveryID(sys_), fromUUID);
}

}  // namespace
}  // namespace vorn::storageadmin
