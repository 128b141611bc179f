/*
 * Drives the dashboard router and the desktop bridge as a client would, checking which hosts are
 * served, which headers and files come back and which routes exist in preview and appliance mode.
 * Most tests build a Dashboard, which serves the handler on a loopback port over in-memory files
 * and a temporary root, then send requests with curl to its url(). Several write files into the
 * root after the server has started and expect the next reply to show them. The bridge tests build
 * their handlers themselves, and one calls them without a port.
 */
#include "backend/shell/router.hpp"
#include "backend/shell/dashboard_boot.hpp"
#include "backend/shell/services_setup.hpp"
#include "backend/users/rbac.hpp"
#include "backend/core/store_qr.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "http/server.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "support/qr_reader.hpp"
#include "support/curl.hpp"
#include "support/memory_files.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_root.hpp"
#include "support/missing.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::curl;
using vorn::testing::TempRoot;

// The terminal page may open WebSockets to loopback on any port, use inline styles and be framed
// by pages of its own origin. The default policy grants none of these.
constexpr const char* TerminalPolicy =
    "default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:* ws://[::1]:*; "
    "style-src 'self' 'unsafe-inline'; object-src 'none'; frame-ancestors 'self'; base-uri 'none'";
// With no connect-src or style-src, both fall back to default-src 'self'. blob: is allowed for
// pictures and media.
constexpr const char* DefaultPolicy =
    "default-src 'self'; img-src 'self' blob:; media-src 'self' blob:; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'";

// A dashboard router on a loopback port, with a small file tree and a temporary root.
struct Dashboard {
  TempRoot root;
  platform::System sys = root.system();
  std::unique_ptr<http::Server> server;
  std::string base;

  // The default runtime directory is not the dashboard's own, so the ready-marker route stays out
  // unless a test passes DashboardRuntime.
  explicit Dashboard(bool preview, std::string runtimeDirectory = "/tmp/elsewhere") {
    auto files = std::make_shared<testing::MemoryFiles>();
    files->add("/index.html", "<!doctype html><title>Vorn OS</title>");
    files->add("/terminal.html", "<!doctype html><title>Terminal</title>");
    files->add("/assets/app.css", std::string(1000, 'a') + std::string(1000, 'b'));
    root.write("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 400 kB\n");
    root.write(platform::paths::OsVersionFile, "Vorn OS 3.1\n");
    std::filesystem::create_directories(root.path(platform::paths::DashboardRuntime));
    DashboardOptions o;
    o.sys = &sys;
    o.runtimeDirectory = std::move(runtimeDirectory);
    server = std::make_unique<http::Server>(HandlerWithPairing(files, preview, nullptr, o));
    // Port 0 lets the system choose a free port, so parallel runs do not collide; listen returns
    // the address really bound.
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    base = "http://" + *addr;
  }
  // Stops the server before the members go, since its handler still uses sys and the temporary
  // root.
  ~Dashboard() { server->shutdown(); }
  std::string url(std::string_view path) const { return base + std::string(path); }
};

TEST(Router, OnlyLoopbackHostsWithAPortAreServed) {
  Dashboard d(true);
  struct Case {
    const char* host;
    int status;
  } cases[] = {
      {"localhost:8787", 200}, {"127.0.0.2:8787", 200}, {"[::1]:8787", 200},  {"127.0.0.1:1", 200},
      {"localhost", 403},      {"LOCALHOST:8787", 403}, {"192.0.2.10:8787", 403}, {"[::ffff:192.0.2.1]:80", 403},
      {"example.com:8787", 403},
  };
  for (const Case& c : cases) {
    auto a = curl({"-H", std::string("Host: ") + c.host, d.url("/api/health")});
    EXPECT_EQ(a.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "Local appliance requests only\n") << c.host;
      EXPECT_EQ(a.header("Content-Security-Policy"), "") << c.host;
    } else {
      EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer") << c.host;
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << c.host;
    }
  }
}

TEST(Router, TerminalPolicyByExactPath) {
  Dashboard d(true);
  EXPECT_EQ(curl({d.url("/terminal.html")}).header("Content-Security-Policy"), TerminalPolicy);
  // The query is not part of the path compared. /terminal.htm, next, has no file behind it and
  // still gets the default policy.
  EXPECT_EQ(curl({d.url("/terminal.html?x=1")}).header("Content-Security-Policy"), TerminalPolicy);
  EXPECT_EQ(curl({d.url("/terminal.htm")}).header("Content-Security-Policy"), DefaultPolicy);
  EXPECT_EQ(curl({d.url("/")}).header("Content-Security-Policy"), DefaultPolicy);
  EXPECT_EQ(curl({d.url("/api/health")}).header("Content-Security-Policy"), DefaultPolicy);
}

TEST(Router, DashboardFilesAreServedUncachedWithRanges) {
  Dashboard d(false);
  auto index = curl({d.url("/")});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html><title>Vorn OS</title>");
  EXPECT_EQ(index.header("Cache-Control"), "no-store");
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");

  auto redirect = curl({d.url("/index.html")});
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "./");

  // The file is 1000 a then 1000 b and both range ends are inclusive: bytes 998 and 999 are a,
  // 1000 and 1001 are b.
  auto range = curl({"-r", "998-1001", d.url("/assets/app.css")});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "aabb");
  EXPECT_EQ(range.header("Content-Range"), "bytes 998-1001/2000");

  auto missing = curl({d.url("/nothing.js")});
  EXPECT_EQ(missing.status, 404);
}

TEST(Router, ApiHasItsOwnNotFoundAndMethodRules) {
  Dashboard d(false);
  auto unknown = curl({d.url("/api/unknown")});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");

  auto post = curl({"-X", "POST", d.url("/api/health")});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");

  // With -I curl writes the header block as its output: nothing else may follow it.
  auto head = curl({"-I", d.url("/api/health")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  EXPECT_TRUE(head.body.ends_with("\r\n\r\n")) << head.body;
}

TEST(Router, HealthReportsModeAndFigures) {
  Dashboard preview(true);
  auto a = curl({preview.url("/api/health")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  // rfind from position 0 is a starts-with test. It stops after linux/ because the processor name
  // differs between machines.
  EXPECT_EQ(a.body.rfind("{\"mode\":\"preview\",\"platform\":\"linux/", 0), 0u) << a.body;
  EXPECT_NE(a.body.find("\"osVersion\":\"Vorn OS 3.1\""), std::string::npos) << a.body;
  // The brace right after 400 shows that CPU and load are left out: the root has neither
  // /proc/stat nor /proc/loadavg.
  EXPECT_NE(a.body.find("\"metrics\":{\"memoryTotalKiB\":1000,\"memoryAvailableKiB\":400}"), std::string::npos)
      << a.body;
  EXPECT_EQ(a.body.find("backendRelease"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.back(), '\n');

  Dashboard appliance(false);
  // Written after the server started, so the state must be read per request; its sequence 12
  // becomes backendRelease.
  appliance.root.write(platform::paths::InstallStateFile,
                       "{\"sequence\":12,\"pending\":false,\"installedAt\":\"0001-01-01T00:00:00Z\"}\n");
  auto b = curl({appliance.url("/api/health")});
  EXPECT_EQ(b.body.rfind("{\"mode\":\"appliance\"", 0), 0u) << b.body;
  EXPECT_NE(b.body.find("\"backendRelease\":12"), std::string::npos) << b.body;
}

TEST(Router, DashboardReadyOnlyWithTheDashboardsRuntimeDirectory) {
  {
    // The ready route needs both appliance mode and the dashboard's own runtime directory. Each of
    // the two blocks breaks one condition, and 405 shows that no POST is registered.
    Dashboard other(false);
    EXPECT_EQ(curl({"-X", "POST", other.url("/api/health/dashboard-ready")}).status, 405);
  }
  {
    Dashboard preview(true, std::string(platform::paths::DashboardRuntime));
    EXPECT_EQ(curl({"-X", "POST", preview.url("/api/health/dashboard-ready")}).status, 405);
  }
  Dashboard own(false, std::string(platform::paths::DashboardRuntime));
  own.root.write("/proc/uptime", "31.07 100.00\n");
  auto foreign = curl({"-X", "POST", "-H", "Origin: http://evil.test", own.url("/api/health/dashboard-ready")});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "Open the local appliance dashboard.\n");
  // base holds the scheme, host and port curl connects to, so this Origin matches the request's
  // Host.
  std::string origin = "Origin: " + own.base;
  EXPECT_EQ(curl({"-X", "POST", "-H", origin, own.url("/api/health/dashboard-ready")}).status, 204);
  EXPECT_EQ(own.root.read(platform::paths::DashboardReadyMarker), "31.07");
  auto health = curl({own.url("/api/health")});
  EXPECT_NE(health.body.find("\"dashboardBootSeconds\":31.07"), std::string::npos) << health.body;
}

TEST(Router, StoreQRDecodesToTheStorePages) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) VORN_SKIP_MISSING() << "zbarimg (zbar-tools) is not installed";
  Dashboard d(true);
  TempRoot tmp;
  for (std::string platform : {"android", "ios", ""}) {
    std::string png = tmp.path("/qr-" + platform + ".png");
    auto a = curl({d.url("/api/pairing/store-qr?platform=" + platform)});
    // The stream is a temporary, closed at the end of this statement, so the picture is complete
    // on disk when ReadQR opens it. Binary mode keeps its bytes unchanged.
    std::ofstream(png, std::ios::binary) << a.body;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "image/png");
    EXPECT_EQ(a.header("Cache-Control"), "public, max-age=3600");
    std::string decoded = vorn::testing::ReadQR(png);
    EXPECT_EQ(decoded, StoreQRAddress(platform));
    // Tests both directions: android must give its own address, and the other two must not fall
    // back to it.
    EXPECT_EQ(decoded == StoreQRAddress("android"), platform == "android");
  }
}

}  // namespace
}  // namespace vorn::backend

namespace vorn::backend {
namespace {

TEST(Router, HelperActionsOnlyInApplianceMode) {
  Dashboard preview(true);
  std::string body = R"({"reboot":{"now":true}})";
  auto p = curl({"-X", "POST", "-H", "Origin: " + preview.base, "-H", "Content-Type: application/json", "--data", body,
                 preview.url("/api/system/reboot")});
  // Even with its own Origin, preview has no POST route for a reboot, so no helper is asked.
  EXPECT_EQ(p.status, 405) << p.body;

  // No helper socket under the test root: the client answers 503 with its Result.
  Dashboard appliance(false);
  auto a = curl({"-X", "POST", "-H", "Origin: " + appliance.base, "-H", "Content-Type: application/json", "--data",
                 body, appliance.url("/api/system/reboot")});
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace vorn::backend

namespace vorn::backend {
namespace {

TEST(Router, DesktopBridgePresentsRequestsAsTheKiosksOwn) {
  TempRoot root;
  platform::System sys = root.system();
  auto files = std::make_shared<testing::MemoryFiles>();
  files->add("/index.html", "<!doctype html>");
  DashboardOptions o;
  o.sys = &sys;
  http::Server server(HandlerForDesktopBridge(files, false, nullptr, o));
  auto addr = server.listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  std::string base = "http://" + *addr;

  // A foreign Host and Origin would be refused by the kiosk's own router.
  auto health = curl({"-H", "Host: 192.0.2.10:8443", base + "/api/health"});
  EXPECT_EQ(health.status, 200) << health.body;
  // The local-administration check passes: the helper is simply not there (503), not 403.
  auto reboot = curl({"-X", "POST", "-H", "Host: 192.0.2.10:8443", "-H", "Origin: https://192.0.2.10:8443", "-H",
                      "Content-Type: application/json", "--data", R"({"reboot":{"now":true}})",
                      base + "/api/system/reboot"});
  EXPECT_EQ(reboot.status, 503) << reboot.body;
  server.shutdown();
}

// The bridge is the same appliance: a sign-in made through the kiosk's services is the
// bridge's too, and a router with services of its own knows nothing of it.
TEST(Router, DesktopBridgeSharesTheKiosksServices) {
  TempRoot root;
  platform::System sys = root.system();
  DashboardOptions o;
  o.sys = &sys;
  o.stateDirectory = root.dir().string() + "/state";
  // ServicesSettingsFor takes o, so sys and the state directory come first. The result goes back
  // into o, which is how the handler and the test come to share one set of services.
  o.services = BuildServices(ServicesSettingsFor(o, false));
  auto vault = o.services->vault->open();
  ASSERT_TRUE(vault) << vault.error().text();
  ASSERT_TRUE((*vault)->saveUser(VaultUser{"ivy", "INVESTIGATOR", "", true, "2026-12-28T00:00:00Z"}));
  // The account is saved in the vault and the token issued by signIns, both held by o.services,
  // which a handler needs to make sense of the cookie.
  const std::string token = o.services->signIns->issue("ivy");

  // Builds a new bridge handler for each question and calls it without a socket, so whatever it
  // knows of the sign-in comes through options.
  auto me = [&](const DashboardOptions& options) {
    http::Request r("GET", "/api/rbac/me");
    r.headers().set("Cookie", "korvel_vorn_user=" + token);
    testing::RecordingWriter w;
    HandlerForDesktopBridge(std::make_shared<testing::MemoryFiles>(), false, nullptr, options)(w, r);
    EXPECT_EQ(w.status(), 200) << w.body;
    return json::ParseFirst(w.body).valueOr(json::Value())["username"];
  };
  EXPECT_EQ(me(o), "ivy");
  DashboardOptions separate = o;
  // The state directory and cookie stay the same, and the reply is still 200 but names admin: the
  // sign-in lives in the services object, not in the state directory.
  separate.services = nullptr;
  EXPECT_EQ(me(separate), "admin");
}

}  // namespace
}  // namespace vorn::backend

namespace vorn::backend {
namespace {

// The demonstration's clear-recordings flow runs on preview's own approval objects.
TEST(Router, PreviewServesTheClearRecordingsApprovalRoutes) {
  Dashboard d(true);
  const std::string origin = "Origin: " + d.base;
  auto started = curl({"-X", "POST", "-H", origin, d.url("/api/storage/recordings/clear-approval")});
  ASSERT_EQ(started.status, 201) << started.body;
  auto answer = json::Parse(started.body);
  ASSERT_TRUE(answer.ok()) << started.body;
  const auto token = (*answer)["token"].get<std::string>();
  // Built by hand, which holds as long as the token has no character that JSON must escape.
  const std::string body = "{\"token\":\"" + token + "\"}";
  // Nobody has approved yet, so the poll answers 202. Cancelling then uses DELETE on the path that
  // started the request and names it by the same token.
  auto polled = curl({"-X", "POST", "-H", origin, "-H", "Content-Type: application/json", "--data-binary", body,
                      d.url("/api/storage/recordings/clear-approval/result")});
  EXPECT_EQ(polled.status, 202) << polled.body;
  auto cancelled = curl({"-X", "DELETE", "-H", origin, "-H", "Content-Type: application/json", "--data-binary", body,
                         d.url("/api/storage/recordings/clear-approval")});
  EXPECT_EQ(cancelled.status, 204);
}

}  // namespace
}  // namespace vorn::backend
