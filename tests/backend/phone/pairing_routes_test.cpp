/*
 * Exercises the pairing endpoints mostly over real loopback HTTP with curl, and for the desktop
 * bridge by calling a handler directly. State is reached from two sides: offers minted over HTTP
 * are redeemed at the SQLite-backed store, and devices paired at the store are then listed or
 * deleted over HTTP. Requests that change something carry the server's own base address as their
 * Origin when they are meant to pass. The fixture shares one set of routes between the server and
 * the test body, so a change to the store or the LAN address shows in the next request.
 */
#include "backend/phone/pairing_routes.hpp"
#include "backend/shell/router.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "crypto/encoding.hpp"
#include "http/server.hpp"
#include "json/read.hpp"
#include "pairing/identity.hpp"
#include "pairing/routes.hpp"
#include "platform/paths.hpp"
#include "support/qr_reader.hpp"
#include "support/curl.hpp"
#include "support/image_size.hpp"
#include "support/memory_files.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_root.hpp"
#include "support/missing.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::curl;
using vorn::testing::TempRoot;

// The loopback dashboard with the LAN side's routes, a real store file and identity.
struct PairingDashboard {
  // Members are destroyed in reverse order, so the server goes before the options and routes it
  // was given pointers into, and the temporary root goes last.
  TempRoot root;
  platform::System sys = root.system();
  pairing::Routes routes;
  std::string lanEndpoint = "https://192.168.1.20:8443";
  std::shared_ptr<vorn::testing::MemoryFiles> files = std::make_shared<vorn::testing::MemoryFiles>();
  DashboardOptions options;
  std::unique_ptr<http::Server> server;
  std::string base;

  PairingDashboard() {
    root.write(platform::paths::OsVersionFile, "Vorn OS 3.1\n");
    auto id = pairing::LoadIdentity((root.dir() / "identity.seed").string());
    EXPECT_TRUE(id.ok());
    routes.fingerprint = id->fingerprint;
    auto store = pairing::Store::Open((root.dir() / "devices.sqlite").string());
    EXPECT_TRUE(store.ok());
    routes.store = *store;
    // The lambda captures the fixture itself, so a test can change lanEndpoint while the server is
    // running, and the fixture must not be moved or copied.
    routes.endpoint = [this] { return lanEndpoint; };
    options.sys = &sys;
    options.stateDirectory = (root.dir() / "state").string();
    options.runtimeDirectory = "/tmp/elsewhere";
    server = std::make_unique<http::Server>(HandlerWithPairing(files, false, &routes, options));
    // Port 0 lets the system pick a free port. The address that listen returns holds the real one,
    // and base built from it doubles as the Origin that the changing routes accept.
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr.ok());
    base = "http://" + *addr;
  }
  // A destructor body runs before the members go, so the server stops while routes, options and
  // store still exist.
  ~PairingDashboard() { server->shutdown(); }
  std::string url(std::string_view path) const { return base + std::string(path); }
  // An empty origin sends no Origin header at all, which is a different case from a header with a
  // wrong value.
  vorn::testing::CurlAnswer change(const std::string& method, const std::string& path, const std::string& origin) const {
    std::vector<std::string> args = {"-X", method, url(path)};
    if (!origin.empty()) args.insert(args.begin(), {"-H", "Origin: " + origin});
    return curl(args);
  }
};

// Undoes the layers of a pairing code: prefix, then unpadded URL-safe Base64, then JSON. The text
// must be at least as long as the prefix, because substr throws beyond the end. A failed decode is
// recorded and yields a default value.
json::Value offerOf(const std::string& text, const std::string& prefix) {
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  auto raw = crypto::Base64RawUrlDecode(text.substr(prefix.size()));
  EXPECT_TRUE(raw.ok()) << text;
  auto v = json::Parse(raw.ok() ? *raw : "");
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : json::Value();
}

TEST(PairingRoutes, PhoneQRCarriesARedeemableOffer) {
  // Checked before the fixture is built, so a machine without the decoder starts no server.
  if (::access("/usr/bin/zbarimg", X_OK) != 0) VORN_SKIP_MISSING() << "zbarimg (zbar-tools) is not installed";
  PairingDashboard d;
  auto a = d.change("POST", "/api/pairing/phone", d.base);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "image/png");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  std::string png = d.root.path("/phone.png");
  // The temporary stream closes at the end of this statement, so the image is flushed before the
  // size and QR readers open it by path.
  std::ofstream(png, std::ios::binary) << a.body;
  auto [width, height] = vorn::testing::ImageSize(png);
  EXPECT_GE(width, 340);
  EXPECT_EQ(width, height);

  json::Value offer = offerOf(vorn::testing::ReadQR(png), "korvel-vorn:phone:");
  EXPECT_EQ(offer["endpoint"], d.lanEndpoint);
  EXPECT_EQ(offer["fingerprint"], d.routes.fingerprint);
  EXPECT_EQ(offer["expiresIn"], 120);
  EXPECT_FALSE(offer.contains("exchange"));
  // Redeeming proves that the token in the image is known to the store, not merely well formed.
  auto redeemed = d.routes.store->redeem(offer["token"].get<std::string>(), "Phone", "phone");
  ASSERT_TRUE(redeemed.ok());
  EXPECT_EQ(redeemed->device.role, "phone");
}

TEST(PairingRoutes, DesktopCodeRedeemsAsDesktop) {
  PairingDashboard d;
  auto a = d.change("POST", "/api/pairing/desktop", d.base);
  ASSERT_EQ(a.status, 200);
  auto v = json::Parse(a.body);
  ASSERT_TRUE(v.ok());
  json::Value offer = offerOf((*v)["code"].get<std::string>(), "korvel-vorn:desktop:");
  EXPECT_FALSE(offer.contains("exchange"));
  // The attempt with the wrong role comes first and must not use up the offer, since the next line
  // redeems the same token.
  EXPECT_TRUE(d.routes.store->redeem(offer["token"].get<std::string>(), "PC", "phone").error().is(pairing::NoRows));
  EXPECT_TRUE(d.routes.store->redeem(offer["token"].get<std::string>(), "PC", "desktop").ok());
}

TEST(PairingRoutes, ChangingRoutesNeedTheAppliancesOwnOrigin) {
  PairingDashboard d;
  std::string host = d.base.substr(std::string("http://").size());
  std::string otherPort = "http://" + host.substr(0, host.rfind(':')) + ":1";
  for (std::string path : {"/api/pairing/phone", "/api/pairing/desktop"}) {
    // No origin, another port, another host, and the right host and port under https: scheme, host
    // and port all have to match.
    for (std::string origin : {std::string(), otherPort, std::string("http://evil.test"), "https://" + host}) {
      auto a = d.change("POST", path, origin);
      EXPECT_EQ(a.status, 403) << path << " " << origin;
      EXPECT_EQ(a.body, "Open Devices on the appliance\n");
    }
  }
  // A real device is paired first, so the 403 below comes from the missing origin and not from an
  // unknown id.
  auto phone = d.routes.store->offer("phone", "");
  auto device = d.routes.store->redeem(phone->token, "Phone", "phone");
  EXPECT_EQ(d.change("DELETE", "/api/pairing/devices/" + device->device.id, "").status, 403);
  EXPECT_EQ(d.routes.store->devices()->size(), 1u);
  EXPECT_EQ(d.change("DELETE", "/api/pairing/devices/" + device->device.id, d.base).status, 204);
  auto again = d.change("DELETE", "/api/pairing/devices/" + device->device.id, d.base);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "404 page not found\n");
}

TEST(PairingRoutes, DesktopBridgeCannotMintOffersOrRevoke) {
  PairingDashboard d;
  auto phone = d.routes.store->offer("phone", "");
  auto device = d.routes.store->redeem(phone->token, "Phone", "phone");
  http::Handler bridge = HandlerForDesktopBridge(d.files, false, &d.routes, d.options);
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"POST", "/api/pairing/phone", 403},
      {"POST", "/api/pairing/desktop", 403},
      {"DELETE", "/api/pairing/devices/" + device->device.id, 403},
      {"GET", "/api/pairing", 200},
      {"GET", "/api/pairing/setup", 200},
      {"GET", "/api/pairing/identity", 200},
  };
  for (const Case& c : cases) {
    // The request goes straight into the handler because curl would arrive from loopback. Here the
    // peer has a LAN address and the host equals that of lanEndpoint.
    http::Request r(c.method, c.path);
    r.setRemoteAddr("192.168.1.40:5000");
    r.setHost("192.168.1.20:8443");
    vorn::testing::RecordingWriter w;
    bridge(w, r);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    if (c.status == 403) EXPECT_EQ(w.body, "Open Devices on the appliance\n");
  }
  EXPECT_EQ(d.routes.store->devices()->size(), 1u);
}

TEST(PairingRoutes, WithoutALanAddress) {
  PairingDashboard d;
  d.lanEndpoint.clear();
  for (std::string path : {"/api/pairing/phone", "/api/pairing/desktop"}) {
    auto a = d.change("POST", path, d.base);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "Appliance LAN address unavailable\n");
  }
  auto identity = curl({d.url("/api/pairing/identity")});
  EXPECT_EQ(identity.status, 200);
  // The identity answer survives the missing address with an empty endpoint. Its code is the first
  // 16 characters of the fingerprint.
  EXPECT_EQ(identity.body, "{\"endpoint\":\"\",\"code\":\"" + d.routes.fingerprint.substr(0, 16) + "\"}");
  EXPECT_EQ(identity.header("Cache-Control"), "no-store");
}

TEST(PairingRoutes, SixtyFourCodesThenTheQueueIsFull) {
  PairingDashboard d;
  // Fills the desktop allowance directly at the store, so the single HTTP request after it is one
  // too many.
  for (int i = 0; i < pairing::OffersPerRole; ++i) ASSERT_TRUE(d.routes.store->offer("desktop", "").ok());
  auto full = d.change("POST", "/api/pairing/desktop", d.base);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "Pairing unavailable\n");
  // Offers are counted per role, so a full desktop queue leaves phones unaffected.
  EXPECT_EQ(d.change("POST", "/api/pairing/phone", d.base).status, 200);
}

TEST(PairingRoutes, SetupAndDeviceList) {
  PairingDashboard d;
  EXPECT_EQ(curl({d.url("/api/pairing/setup")}).body, "{\"registered\":false}");
  EXPECT_EQ(curl({d.url("/api/pairing")}).body, "[]");
  auto phone = d.routes.store->offer("phone", "");
  auto device = d.routes.store->redeem(phone->token, "Phone", "phone");
  EXPECT_EQ(curl({d.url("/api/pairing/setup")}).body, "{\"registered\":true}");
  auto list = curl({d.url("/api/pairing")});
  EXPECT_EQ(list.body, "[{\"id\":\"" + device->device.id + "\",\"name\":\"Phone\",\"role\":\"phone\"}]");
  EXPECT_EQ(list.header("Cache-Control"), "no-store");
  ASSERT_EQ(d.change("DELETE", "/api/pairing/devices/" + device->device.id, d.base).status, 204);
  // The flag stays true after the only device is deleted, so it cannot be derived from whether the
  // device list is empty.
  EXPECT_EQ(curl({d.url("/api/pairing/setup")}).body, "{\"registered\":true}");
}

TEST(PairingRoutes, AbsentWithoutTheLanSide) {
  TempRoot root;
  platform::System sys = root.system();
  DashboardOptions o;
  o.sys = &sys;
  o.runtimeDirectory = "/tmp/elsewhere";
  http::Server server(HandlerWithPairing(std::make_shared<vorn::testing::MemoryFiles>(), false, nullptr, o));
  auto addr = server.listen("127.0.0.1:0");
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(curl({"http://" + *addr + "/api/pairing/setup"}).status, 404);
  // A matching Origin is sent so that the origin check cannot be the reason for the refusal. Any
  // status but 200 will do.
  EXPECT_NE(curl({"-X", "POST", "-H", "Origin: http://" + *addr, "http://" + *addr + "/api/pairing/phone"}).status, 200);
  server.shutdown();
}

}  // namespace
}  // namespace vorn::backend
