// Every changing route of every route table, as the built routers register them, refuses a
// page of another site, a request without Origin and (through the LAN API) a device whose
// role its row does not admit. A route added without its rule fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "backend/users/addon_installer.hpp"
#include "backend/cameras/camera_approvals.hpp"
#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "backend/live/site_weather.hpp"
#include "backend/live/sponsored_tiles.hpp"
#include "backend/storage/storage_clear_approvals.hpp"
#include "backend/network/wifi_provision_approvals.hpp"
#include "http/request.hpp"
#include "pairing/routes.hpp"
#include "platform/paths.hpp"
#include "pairing/store.hpp"
#include "support/closed_port.hpp"
#include "support/memory_files.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::RecordingWriter;

// Counts any method but GET and HEAD as changing, so a verb added later is tested without a change
// here.
bool changing(std::string_view method) { return method != "GET" && method != "HEAD"; }

// "POST /api/cameras/{camera}/webrtc" -> {"POST", "/api/cameras/x/webrtc"}; a pattern
// without a method is tried with POST.
std::pair<std::string, std::string> requestFor(const std::string& pattern) {
  std::string method = "POST", path = pattern;
  if (auto blank = pattern.find(' '); blank != std::string::npos) {
    method = pattern.substr(0, blank);
    path = pattern.substr(blank + 1);
  }
  path = std::regex_replace(path, std::regex(R"(\{\$\})"), "");
  // Takes a wildcard whole, whatever stands between the braces, so {camera} and a many-segment
  // {path...} both become the single segment x.
  path = std::regex_replace(path, std::regex(R"(\{[^}]*\})"), "x");
  // A pattern ending in a slash stands for the tree below it, so a child is asked for: /files/
  // becomes /files/x.
  if (path.back() == '/') path += "x";
  return {method, path};
}

// Every outside service a handler could reach points at a closed loopback port, so nothing
// leaves the machine even if a route acted.
struct Appliance {
  // Member order matters: sys is made from root and nowhere from closed. options keeps a pointer
  // to sys, so an Appliance must stay where it was built; a copy would point into the first one.
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  vorn::testing::ClosedPort closed;
  std::string nowhere = "http://" + closed.address();
  DashboardOptions options;
  pairing::Routes routes;

  Appliance() {
    options.sys = &sys;
    options.stateDirectory = (root.dir() / "state").string();
    options.runtimeDirectory = std::string(platform::paths::DashboardRuntime);  // the ready marker too
    options.go2rtcSetting = nowhere;
    std::filesystem::create_directories(options.stateDirectory);
    // ServicesSettingsFor takes options, so the fields above are filled first. The outside
    // addresses are then replaced before BuildServices takes the settings over.
    ServicesSettings settings = ServicesSettingsFor(options, false);
    settings.addons.baseURLSetting = nowhere;
    settings.tiles = {.makerSite = nowhere, .caFile = ""};
    WeatherSettings& weather = settings.weather;
    weather.ipLocationFirst = weather.ipLocationSecond = weather.ipLocationThird = nowhere;
    weather.reverseGeocoding = weather.forwardGeocoding = weather.forecast = nowhere;
    options.services = BuildServices(std::move(settings));

    auto store = pairing::Store::Open((root.dir() / "devices.sqlite").string());
    EXPECT_TRUE(store.ok());
    routes.store = *store;
    // Set before the approvals, whose settings take the fingerprint, and for storage the store,
    // from routes. options.services must exist by then too, because the camera and storage
    // settings dereference it.
    routes.fingerprint = "ab12cd";
    routes.endpoint = [] { return std::string("https://10.215.0.1:8443"); };
    routes.cameraApproval = std::make_shared<CameraApprovals>(
        ApplianceCameraApprovalSettings(sys, *options.services, routes.fingerprint, options.stateDirectory));
    routes.storageApproval =
        std::make_shared<StorageClearApprovals>(ApplianceStorageClearSettings(sys, routes.fingerprint, routes.store, options.services->vault));
    routes.wifiProvision =
        std::make_shared<WiFiProvisionApprovals>(ApplianceWiFiProvisionSettings(sys, routes.fingerprint));
  }

  // Pairs a device of the role through the real store and returns its bearer credential, or an
  // empty string when redeeming fails. An offer that carries an exchange is approved by its token
  // first and then redeemed by the exchange; other offers are redeemed by the token itself, with a
  // device name.
  std::string credential(const std::string& role) {
    auto offer = routes.store->offer(role, role == "tv" ? "TV" : "");
    EXPECT_TRUE(offer.ok());
    if (!offer->exchange.empty()) {
      EXPECT_TRUE(routes.store->approve(offer->token, role).ok());
      auto r = routes.store->redeem(offer->exchange, "", role);
      return r.ok() ? r->credential : "";
    }
    auto r = routes.store->redeem(offer->token, "Device", role);
    return r.ok() ? r->credential : "";
  }
};

// Calls the handler directly, without a socket. Host and remote address are loopback, so a refusal
// can be put down to the Origin. A null origin leaves the header out altogether, which differs
// from an empty one.
RecordingWriter send(const http::Handler& h, const std::string& method, const std::string& path,
                     const std::string* origin) {
  http::Request r(method, path);
  r.setHost("127.0.0.1:8787");
  r.headers().set("Host", "127.0.0.1:8787");
  r.setRemoteAddr("127.0.0.1:40000");
  r.headers().set("Content-Type", "text/plain");  // what a cross-site form may send
  if (origin) r.headers().set("Origin", *origin);
  r.setBody("{}");
  RecordingWriter w;
  h(w, r);
  return w;
}

TEST(RouteAccess, EveryChangingRouteRefusesOtherSitesAndRequestsWithoutOrigin) {
  Appliance a;
  const std::string evil = "http://evil.example";
  std::size_t checked = 0;
  // The route table depends on both switches, so the four combinations are built and walked.
  for (bool preview : {false, true}) {
    for (bool lanSide : {false, true}) {
      auto built = BuildDashboardRouter(std::make_shared<vorn::testing::MemoryFiles>(), preview,
                                        lanSide ? &a.routes : nullptr, a.options);
      const http::Handler h = built->handler();
      const std::string mode = std::string(preview ? "preview" : "appliance") + (lanSide ? " with the LAN side" : "");
      for (const ServedRoute& route : built->routes()) {
        // Checked before reading routes are skipped, so a GET route without a rule fails too.
        EXPECT_TRUE(route.declared) << mode << ": " << route.pattern << " was registered without a rule";
        auto [method, path] = requestFor(route.pattern);
        if (!changing(method)) continue;
        ++checked;
        auto foreign = send(h, method, path, &evil);
        EXPECT_EQ(foreign.status(), 403) << mode << ": " << route.pattern << " acted on another site's page: " << foreign.body;
        EXPECT_NE(route.access.sentence, "") << mode << ": " << route.pattern;
        auto bare = send(h, method, path, nullptr);
        EXPECT_EQ(bare.status(), 403) << mode << ": " << route.pattern << " acted without an Origin: " << bare.body;
      }
    }
  }
  // Keeps the test from passing on an empty table. A route found in all four modes is counted four
  // times.
  EXPECT_GT(checked, 60u);
}

TEST(RouteAccess, TheLanApiAdmitsOnlyTheRolesEachContentRowNames) {
  Appliance a;
  // contentRoutes holds content by reference, so content has to outlive the LAN handler.
  RouterState content(a.options, false, std::make_shared<vorn::testing::MemoryFiles>(), &a.routes);
  const pairing::RouteRegistrar contentRoutes = [&content](http::Router& r) { ContentRoutes(r, content); };
  const http::Handler lan = pairing::Peer(a.routes, contentRoutes, nullptr);
  const std::pair<std::string, unsigned> devices[] = {
      {a.credential("phone"), PhoneRole}, {a.credential("desktop"), DesktopRole}, {a.credential("tv"), TvRole}};

  // Receives no requests; it registers the same content routes to list their patterns.
  // declaredAccess.at throws for a pattern without a row, which fails the test.
  http::Router probe;
  ContentRoutes(probe, content);
  std::size_t refused = 0;
  for (const std::string& pattern : probe.patterns()) {
    auto [method, path] = requestFor(pattern);
    if (!changing(method)) continue;
    const RouteAccess access = content.declaredAccess.at(pattern);
    EXPECT_NE(access.rule, AccessRule::Any) << pattern << " changes the appliance without a rule";
    for (const auto& [credential, role] : devices) {
      // Roles are bits in devices. A row admitting PhoneRole | DesktopRole is tried with the TV
      // credential alone, since an admitted device would really carry out the action.
      if (access.devices & role) continue;
      http::Request r(method, "/v1/content" + path);
      // The rest of the request is what a paired device sends over TLS from the LAN, which leaves
      // the role as the reason for refusal. The exact body below tells it from other 403 answers.
      r.setHost("10.215.0.1:8443");
      r.headers().set("Host", "10.215.0.1:8443");
      r.setRemoteAddr("10.215.0.20:50000");
      r.setTls(true);
      r.headers().set("Authorization", "Bearer " + credential);
      r.headers().set("Content-Type", "application/json");
      r.setBody("{}");
      RecordingWriter w;
      lan(w, r);
      EXPECT_EQ(w.status(), 403) << pattern << " acted for a device of role bit " << role << ": " << w.body;
      EXPECT_EQ(w.body, "Device cannot perform this action\n") << pattern;
      ++refused;
    }
  }
  EXPECT_GT(refused, 5u);
}

TEST(RouteAccess, TheRefusalKeepsEachRoutesOwnSentence) {
  Appliance a;
  auto built = BuildDashboardRouter(std::make_shared<vorn::testing::MemoryFiles>(), false, &a.routes, a.options);
  const std::string evil = "http://evil.example";
  // The wording belongs to the route. Three send people to Live View, one to System, one to
  // Devices, and the two approval routes answer in JSON with ok false. Bodies are compared whole,
  // with the final newline.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
  } cases[] = {
      {"PUT", "/api/live/layout", "Open Live View on the local appliance.\n"},
      {"POST", "/api/hardware/addons/lpr/install", "Open System on the local appliance.\n"},
      {"POST", "/api/cameras/front/webrtc", "Open Live View on the local appliance.\n"},
      {"POST", "/api/ads/click", "Open Live View on the local appliance.\n"},
      {"POST", "/api/pairing/phone", "Open Devices on the appliance\n"},
      {"POST", "/api/cameras/phone-approval", R"({"message":"Open Cameras on the local appliance.","ok":false})" "\n"},
      {"POST", "/api/storage/recordings/clear-approval",
       R"({"message":"Open Storage on the local appliance.","ok":false})" "\n"},
  };
  for (const Case& c : cases) {
    auto w = send(built->handler(), c.method, c.path, &evil);
    EXPECT_EQ(w.status(), 403) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    // A refusal depends on the Origin of one request, so a cache must not replay it to another.
    EXPECT_EQ(w.sent().get("Cache-Control"), "no-store") << c.path;
  }
}

}  // namespace
}  // namespace vorn::backend
