// A phone restores the appliance from its backup and reads it back the way a phone does:
// the paired LAN API, the phone's configuration routes, the dashboard's client of the helper
// and the real helper process started per connection. Runs as root in a private mount
// namespace: tmpfs over /run, /var/lib, /usr/local/bin, /srv and /sys/class (holding the
// machine identity), an overlay over /etc whose writes stay here, a tmpfs recordings volume,
// and fake systemctl, findmnt and timedatectl bound over the real ones.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/phone/phone_routes.hpp"
#include "json/read.hpp"
#include "mounted/mount_guard.hpp"
#include "pairing/lan_fixture.hpp"
#include "platform/paths.hpp"
#include "storageadmin/configuration_backup.hpp"
#include "support/helper_namespace.hpp"
#include "support/mount_namespace.hpp"
#include "support/unix_listener.hpp"
#include "support/missing.hpp"

namespace vorn::storageadmin {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

const char* const InnerFlag = "VORN_CONFIGURATION_E2E_NAMESPACE";
const char* const Scratch = "/run/vorn-configuration-e2e";
const std::string MediaUUID = "9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d";

using testing::readText;
using testing::writeText;

std::string messageOf(const http::ClientResponse& r) {
  auto v = json::Parse(r.body);
  return v.ok() ? v->value("message", std::string()) : std::string();
}

TEST(ConfigurationEndToEnd, RestoreAndBackupFromAPhone) {
  if (std::getenv(InnerFlag)) GTEST_SKIP() << "this is the inner run";
  if (::geteuid() != 0) VORN_SKIP_MISSING() << "needs root for a private mount namespace";
  auto inner = testing::runInPrivateMountNamespace(InnerFlag, "ConfigurationEndToEnd.InsidePrivateMountNamespace", 120s);
  if (inner.refused) VORN_SKIP_MISSING() << inner.output;
  EXPECT_TRUE(inner.exitedZero) << inner.output;
  EXPECT_TRUE(inner.passedOne) << inner.output;
}

TEST(ConfigurationEndToEnd, InsidePrivateMountNamespace) {
  const char* outer = std::getenv(InnerFlag);
  if (!outer) GTEST_SKIP() << "runs only when started inside its own mount namespace";
  ASSERT_TRUE(testing::inPrivateMountNamespace(outer)) << "not in a private mount namespace";
  if (!testing::mountHelperMachine(Scratch, {"/sys/class"})) GTEST_SKIP() << "mounts refused";
  const std::string volume(paths::RecordingsVolume);
  // The machine, its recorder account, a zone, and the fakes.
  writeText(std::string(paths::DmiProductUUID), "4C4C4544-0042-3510-8052-B4C04F4E4D32\n");
  std::ofstream(std::string(paths::PasswdFile), std::ios::app) << "vorn-recorder:x:4242:4243::/nonexistent:/usr/sbin/nologin\n";
  std::filesystem::remove(std::string(paths::LocalTime));
  std::filesystem::create_symlink(std::string(paths::ZoneInfoDir) + "/Etc/UTC", std::string(paths::LocalTime));
  writeText(std::string(paths::Fstab), "UUID=1111-2222 / ext4 defaults 0 1\n");
  const int vfd = ::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(vfd, 0);
  const std::string mountId = mounted::MountID(vfd);
  ::close(vfd);
  ASSERT_FALSE(mountId.empty());
  const std::string log = std::string(Scratch) + "/calls.log";
  writeText(std::string(Scratch) + "/systemctl", "#!/bin/sh\necho \"systemctl $*\" >> " + log + "\n", 0755);
  writeText(std::string(Scratch) + "/timedatectl", "#!/bin/sh\necho \"timedatectl $*\" >> " + log + "\n", 0755);
  writeText(std::string(Scratch) + "/findmnt",
            "#!/bin/sh\nif [ \"$1\" = --fstab ]; then grep -q \" $3 \" /etc/fstab; exit $?; fi\necho " + mountId + "\n", 0755);
  writeText(std::string(paths::AssignStorage),
            "#!/bin/sh\necho \"assign $*\" >> " + log + "\necho \"UUID=$2 /srv/korvel-vorn/$1 ext4 nofail 0 2 # korvel-vorn $1\" >> /etc/fstab\n",
            0755);
  for (auto [fake, real] : {std::pair{"/systemctl", paths::Systemctl}, std::pair{"/findmnt", paths::Findmnt},
                            std::pair{"/timedatectl", paths::Timedatectl}})
    if (!testing::mountOrNote((std::string(Scratch) + fake).c_str(), std::string(real).c_str(), nullptr, MS_BIND))
      GTEST_SKIP() << "bind mounts refused";

  testing::UnixListener listener(std::string(paths::StorageSocket),
                                 testing::UnixListener::spawning({VORN_EXECUTABLE, "storage-helper"}));
  ASSERT_TRUE(listener.ok());

  // The paired LAN API with the phone's routes, speaking to the helper of this namespace.
  pairing::testing::LanFixture lan{[](pairing::testing::LanFixture& f) {
    backend::PhoneRouteSettings s;
    s.stateDirectory = (f.root.dir() / "state").string();
    s.services = f.services;
    f.phoneOnly = [s](http::Router& r) { backend::PhoneRoutes(r, s); };
  }};
  const std::string phone = lan.pair("phone", "Pixel").credential;

  ConfigurationBackup b;
  b.schema = 1;
  b.hardwareId = hardwareRecoveryID(platform::System::production());
  ASSERT_EQ(b.hardwareId.size(), 64u);
  // In name order, as the appliance's own backups list them.
  b.cameras = {{"gate", "rtsp://10.0.0.7/s", "", 0, true},
               {"yard", "rtsp://admin:pw@192.168.1.20:554/live", "22:00-06:00", 30, false}};
  b.storage = {{"media", MediaUUID}};
  b.clipMinutes = 30;
  b.rebootTime = "04:15";
  b.timezone = "Etc/UTC";
  const std::string body = R"({"configuration":)" + encodeBackup(b) + R"(,"guardRules":[],"devices":[]})";

  auto r = lan.call("POST", "/v1/manage/configuration/restore", phone, body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(messageOf(r), "Restored 2 camera(s), recording preferences and storage assignments.");
  EXPECT_EQ(readText(std::string(paths::CamerasDir) + "/yard.rtsp"), "rtsp://admin:pw@192.168.1.20:554/live\n");
  EXPECT_EQ(readText(std::string(paths::RecordingSettings)), R"({"minutes":30})");
  const std::string calls = readText(log);
  EXPECT_NE(calls.find("assign media " + MediaUUID + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("systemctl enable --now korvel-vorn-record@gate.service\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("timedatectl set-timezone Etc/UTC\n"), std::string::npos) << calls;
  EXPECT_FALSE(std::filesystem::exists(std::string(paths::RestorePending)));

  // The phone's next backup is the one it restored, and restoring it again changes nothing.
  r = lan.call("GET", "/v1/manage/configuration/backup", phone);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, body + "\n");
  r = lan.call("POST", "/v1/manage/configuration/restore", phone, body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(messageOf(r), "These camera settings are already restored.");
  EXPECT_EQ(readText(log), calls);

  // Another machine's backup is refused as such.
  b.hardwareId = std::string(64, 'e');
  r = lan.call("POST", "/v1/manage/configuration/restore", phone,
               R"({"configuration":)" + encodeBackup(b) + R"(,"guardRules":[],"devices":[]})");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(messageOf(r), "This backup belongs to a different server.");
}

}  // namespace
}  // namespace vorn::storageadmin
