// The dashboard's administrative routes, served by the real router on a loopback server, through
// the real helper (`korvel-vorn storage-helper`) started once per connection by a socket
// listener the way systemd starts it. Runs as root inside a private mount namespace with tmpfs
// over the helper's /run and state paths and fake system programs bound over the real ones, so
// nothing on the machine itself is touched.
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
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "storageadmin/codes.hpp"
#include "storageadmin/protocol/request.hpp"
#include "support/curl.hpp"
#include "support/mount_namespace.hpp"
#include "support/memory_files.hpp"
#include "support/unix_listener.hpp"
#include "support/missing.hpp"


namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;
using storageadmin::Result;

const char* const InnerFlag = "VORN_APPLIANCE_ADMIN_E2E_NAMESPACE";
const char* const Scratch = "/run/vorn-e2e";


std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

TEST(ApplianceAdminEndToEnd, RoutesThroughTheRealHelper) {
  if (std::getenv(InnerFlag)) GTEST_SKIP() << "this is the inner run";
  if (::geteuid() != 0) VORN_SKIP_MISSING() << "needs root for a private mount namespace";
  auto inner = testing::runInPrivateMountNamespace(InnerFlag, "ApplianceAdminEndToEnd.InsidePrivateMountNamespace", 120s);
  if (inner.refused) VORN_SKIP_MISSING() << inner.output;
  EXPECT_TRUE(inner.exitedZero) << inner.output;
  EXPECT_TRUE(inner.passedOne) << inner.output;
}

// The dashboard's own router in appliance mode, as the kiosk reaches it on loopback.
class Dashboard {
 public:
  Dashboard() {
    auto files = std::make_shared<testing::MemoryFiles>();
    files->add("/index.html", "<!doctype html>");
    DashboardOptions options;  // the production seam, inside this namespace
    server_ = std::make_unique<http::Server>(HandlerWithPairing(files, false, nullptr, options));
    auto addr = server_->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    if (addr) addr_ = *addr;
  }
  ~Dashboard() { server_->shutdown(); }

  // The status and the helper's Result for one POST; `origin` empty: the dashboard's own.
  std::pair<int, Result> post(const std::string& path, const std::string& body, std::string origin = "") const {
    if (origin.empty()) origin = "http://" + addr_;
    auto a = testing::curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", "Origin: " + origin,
                            "--data-binary", body, "http://" + addr_ + path});
    Result result;
    auto json = json::Value::parse(a.body, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << path << ": " << a.body;
    if (!json.is_discarded()) (void)storageadmin::fromJson(json, result);
    return {a.status, result};
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::string addr_;
};


TEST(ApplianceAdminEndToEnd, InsidePrivateMountNamespace) {
  const char* outer = std::getenv(InnerFlag);
  if (!outer) GTEST_SKIP() << "runs only when started inside its own mount namespace";
  // Never mount anything in the namespace we were started from.
  ASSERT_TRUE(testing::inPrivateMountNamespace(outer)) << "not in a private mount namespace";
  if (!testing::mountOrNote("none", "/", nullptr, MS_REC | MS_PRIVATE)) GTEST_SKIP() << "mount propagation refused";
  for (const char* dir : {"/run", "/var/lib", "/usr/local/bin"})
    if (!testing::mountOrNote("tmpfs", dir, "tmpfs", 0)) GTEST_SKIP() << "tmpfs mounts refused";
  std::filesystem::create_directories(Scratch);
  std::filesystem::create_directories(std::string(paths::InstallDir));

  const std::string systemctlLog = std::string(Scratch) + "/systemctl.log";
  const std::string toolLog = std::string(Scratch) + "/tool.log";
  const std::string toolBody = std::string(Scratch) + "/tool-body";
  writeText(std::string(Scratch) + "/systemctl", "#!/bin/sh\necho \"$*\" >> " + systemctlLog + "\n", 0755);
  if (!testing::mountOrNote((std::string(Scratch) + "/systemctl").c_str(), std::string(paths::Systemctl).c_str(), nullptr,
                   MS_BIND))
    GTEST_SKIP() << "bind mounts refused";
  writeText(std::string(paths::AssignStorage),
            "#!/bin/sh\necho \"$*\" >> " + toolLog + "\n. " + toolBody + "\n", 0755);
  writeText(toolBody, "echo 'Recordings volume assigned.'\n");

  Dashboard dashboard;
  const std::string reboot = R"({"reboot":{"now":true}})";
  {
    testing::UnixListener listener(std::string(paths::StorageSocket),
                                   testing::UnixListener::spawning({VORN_EXECUTABLE, "storage-helper"}));
    ASSERT_TRUE(listener.ok());

    // Another page's Origin is refused before the helper is asked.
    auto [status, result] = dashboard.post("/api/system/reboot", reboot, "http://192.168.1.20:8787");
    EXPECT_EQ(status, 403);
    EXPECT_EQ(result.message, "Open the dashboard on the local appliance.");
    EXPECT_FALSE(std::filesystem::exists(systemctlLog));

    std::tie(status, result) = dashboard.post("/api/system/reboot", reboot);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(result.message, "Restart requested.");
    EXPECT_EQ(readText(systemctlLog), "--no-block reboot\n");

    const std::string uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    auto storage = [&](const std::string& code) {
      return dashboard.post("/api/storage/assign",
                            R"({"role":"media","volume":")" + uuid + R"(","code":")" + code + "\"}");
    };
    std::tie(status, result) = storage("0123456789abcdef01234567");
    EXPECT_EQ(status, 403);
    EXPECT_TRUE(result.denied);

    std::ostringstream printed;
    ASSERT_TRUE(storageadmin::IssueCode(platform::System::production(), "Storage", printed));
    const std::string code = printed.str().substr(printed.str().size() - 25, 24);
    writeText(toolBody, "echo 'The volume is in use.' >&2\nexit 4\n");
    std::tie(status, result) = storage(code);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(result.message, "The volume is in use.");
    std::tie(status, result) = storage(code);  // used up by the failed attempt
    EXPECT_EQ(status, 403);

    std::ostringstream again;
    ASSERT_TRUE(storageadmin::IssueCode(platform::System::production(), "Storage", again));
    writeText(toolBody, "echo 'Media volume assigned.'\n");
    std::tie(status, result) = storage(again.str().substr(again.str().size() - 25, 24));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(result.message, "Media volume assigned.");
    EXPECT_EQ(readText(toolLog), "media " + uuid + "\nmedia " + uuid + "\n");
  }

  // No socket at all, then a helper that takes the request and hangs up without answering.
  std::filesystem::remove(paths::StorageSocket);
  auto [status, result] = dashboard.post("/api/system/reboot", reboot);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(result.message, "Appliance administration is unavailable.");
  {
    testing::UnixListener hangsUp(std::string(paths::StorageSocket), testing::UnixListener::hangingUp());
    ASSERT_TRUE(hangsUp.ok());
    std::tie(status, result) = dashboard.post("/api/system/reboot", reboot);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(result.message,
              "Appliance administration did not respond. Check whether the change was applied before retrying.");
  }
  EXPECT_EQ(readText(systemctlLog), "--no-block reboot\n");
}

}  // namespace
}  // namespace vorn::backend
