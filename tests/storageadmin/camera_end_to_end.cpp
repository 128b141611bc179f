// A camera added the way the kiosk adds one: POST /api/cameras on the real dashboard router,
// the dashboard's client of the helper, and the real helper process started per connection
// as systemd starts it. Runs as root in a private mount namespace: tmpfs over /run, /var/lib,
// /usr/local/bin and /srv, an overlay over /etc whose writes stay in this namespace, a tmpfs
// recordings volume, and fake systemctl and findmnt bound over the real ones.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/shell/router.hpp"
#include "http/server.hpp"
#include "mounted/mount_guard.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "storageadmin/codes.hpp"
#include "storageadmin/recordings_preparation.hpp"
#include "support/curl.hpp"
#include "support/helper_namespace.hpp"
#include "support/mount_namespace.hpp"
#include "support/memory_files.hpp"
#include "support/unix_listener.hpp"
#include "support/missing.hpp"


namespace vorn::storageadmin {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

const char* const InnerFlag = "VORN_CAMERA_E2E_NAMESPACE";
const char* const Scratch = "/run/vorn-camera-e2e";


using testing::readText;
using testing::writeText;

TEST(CameraEndToEnd, CreationThroughTheDashboardRoute) {
  if (std::getenv(InnerFlag)) GTEST_SKIP() << "this is the inner run";
  if (::geteuid() != 0) VORN_SKIP_MISSING() << "needs root for a private mount namespace";
  auto inner = testing::runInPrivateMountNamespace(InnerFlag, "CameraEndToEnd.InsidePrivateMountNamespace", 120s);
  if (inner.refused) VORN_SKIP_MISSING() << inner.output;
  EXPECT_TRUE(inner.exitedZero) << inner.output;
  EXPECT_TRUE(inner.passedOne) << inner.output;
}

TEST(CameraEndToEnd, InsidePrivateMountNamespace) {
  const char* outer = std::getenv(InnerFlag);
  if (!outer) GTEST_SKIP() << "runs only when started inside its own mount namespace";
  // Never mount anything in the namespace we were started from.
  ASSERT_TRUE(testing::inPrivateMountNamespace(outer)) << "not in a private mount namespace";
  if (!testing::mountHelperMachine(Scratch)) GTEST_SKIP() << "mounts refused";
  const std::string volume(paths::RecordingsVolume);
  // The recorder's account, and fakes of the two system programs.
  std::ofstream(std::string(paths::PasswdFile), std::ios::app) << "vorn-recorder:x:4242:4243::/nonexistent:/usr/sbin/nologin\n";
  const int vfd = ::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(vfd, 0);
  const std::string mountId = mounted::MountID(vfd);
  ::close(vfd);
  ASSERT_FALSE(mountId.empty());
  const std::string systemctlLog = std::string(Scratch) + "/systemctl.log";
  const std::string findmntLog = std::string(Scratch) + "/findmnt.log";
  writeText(std::string(Scratch) + "/systemctl", "#!/bin/sh\necho \"$*\" >> " + systemctlLog + "\n", 0755);
  writeText(std::string(Scratch) + "/findmnt", "#!/bin/sh\necho \"$*\" >> " + findmntLog + "\necho " + mountId + "\n", 0755);
  for (auto [fake, real] : {std::pair{"/systemctl", paths::Systemctl}, std::pair{"/findmnt", paths::Findmnt}})
    if (!testing::mountOrNote((std::string(Scratch) + fake).c_str(), std::string(real).c_str(), nullptr, MS_BIND))
      GTEST_SKIP() << "bind mounts refused";

  testing::UnixListener listener(std::string(paths::StorageSocket),
                                 testing::UnixListener::spawning({VORN_EXECUTABLE, "storage-helper"}));
  ASSERT_TRUE(listener.ok());

  // The dashboard's own router, as the kiosk reaches it.
  auto files = std::make_shared<testing::MemoryFiles>();
  files->add("/index.html", "<!doctype html>");
  backend::DashboardOptions options;  // the production seam, inside this namespace
  http::Server server(backend::HandlerWithPairing(files, false, nullptr, options));
  auto addr = server.listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().text();

  std::ostringstream printed;
  ASSERT_TRUE(IssueCode(platform::System::production(), "Storage", printed));
  const std::string code = printed.str().substr(printed.str().size() - 25, 24);
  const std::string url = "rtsp://admin:s3cret@10.0.0.2:554/Streaming/101";
  auto post = [&](const std::string& body) {
    return testing::curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", "Origin: http://" + *addr,
                          "--data-binary", body, "http://" + *addr + "/api/cameras"});
  };
  auto a = post(R"({"camera":{"name":"front","rtsp":")" + url + R"(","recordingWindow":"22:00-06:00"},"code":")" +
                code + "\"}");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"message\":\"Camera saved and recorder started. Open Live View to check the feed.\",\"ok\":true}\n");

  const std::string cameras(paths::CamerasDir);
  EXPECT_EQ(readText(cameras + "/front.rtsp"), url + "\n");
  EXPECT_EQ(readText(cameras + "/front.conf"), "VORN_RECORD_WINDOW=22:00-06:00\nVORN_RETENTION_DAYS=\n");
  struct stat st {};
  ASSERT_EQ(::stat((cameras + "/front.rtsp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(cameras.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((volume + "/korvel-recordings").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4243u);
  EXPECT_EQ(readText(systemctlLog), "enable --now korvel-vorn-record@front.service\n");
  EXPECT_EQ(readText(findmntLog), "-n -o ID --mountpoint /srv/korvel-vorn/recordings\n");

  // The code is used up: a second creation is denied before anything runs.
  a = post(R"({"camera":{"name":"back","rtsp":")" + url + R"("},"code":")" + code + "\"}");
  EXPECT_EQ(a.status, 403);
  EXPECT_FALSE(std::filesystem::exists(cameras + "/back.rtsp"));
  server.shutdown();
}

}  // namespace
}  // namespace vorn::storageadmin
