/*
 * Sets up everything a pairing test needs in one object: a temporary root, identity, store,
 * backend services and two TLS servers, one for LAN and one for remote calls. The constructor
 * builds them in order of need, runs the caller's hook, and only then makes the handlers and binds
 * the ports. Tests then talk to either server through call, or skip HTTP and register a device
 * with pair. The store takes its time from now, so a test can age offers without waiting.
 */
#pragma once
// The paired LAN API on a TLS 1.3 loopback listener with a real identity, a real store file
// and the real content routes, and a TLS 1.3 client for it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "pairing/identity.hpp"
#include "pairing/routes.hpp"
#include "pairing/store.hpp"
#include "platform/paths.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"

namespace vorn::pairing::testing {

inline http::ServerOptions LanServerOptions() {
  http::ServerOptions so;
  so.readHeaderTimeout = std::chrono::seconds(5);
  so.readTimeout = std::chrono::seconds(10);
  so.writeTimeout = std::chrono::seconds(15);
  so.idleTimeout = std::chrono::seconds(45);
  // Tests rely on this bound: a header of 21000 bytes has to be refused.
  so.maxHeaderBytes = 16384;
  return so;
}

struct LanFixture {
  // Declared first and so destroyed last, as the members below keep their files under it.
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  // Atomic because a test moves it while the store may read it during a request on a server
  // thread.
  std::atomic<std::int64_t> now{1'800'000'000};
  Identity identity;
  Routes routes;
  std::shared_ptr<vorn::testing::MemoryFiles> files = std::make_shared<vorn::testing::MemoryFiles>();
  std::shared_ptr<backend::Services> services;  // the bridge's and the content routes', shared
  std::unique_ptr<backend::RouterState> content;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::Server> remote;
  std::string address;
  std::string remoteAddress;
  RouteRegistrar phoneOnly;   // the management routes, when `before` sets them
  RouteRegistrar healthOnly;  // the relayed health route, likewise

  // `before` runs once the store and identity exist, before the servers are built.
  explicit LanFixture(const std::function<void(LanFixture&)>& before = {}) {
    root.write(platform::paths::OsVersionFile, "Vorn OS 3.1\n");
    files->add("/index.html", "<!doctype html><title>Vorn OS</title>");
    std::filesystem::create_directories(root.dir() / "pairing");
    std::filesystem::create_directories(root.path(platform::paths::RunDir));
    auto id = LoadIdentity((root.dir() / "pairing" / "identity.seed").string());
    EXPECT_TRUE(id.ok());
    identity = *id;
    auto store = Store::Open((root.dir() / "pairing" / "devices.sqlite").string(), [this] { return now.load(); });
    EXPECT_TRUE(store.ok());
    routes.store = *store;
    routes.fingerprint = identity.fingerprint;
    // Reads address at call time. It is still empty here and is filled once listenTls has
    // returned.
    routes.endpoint = [this] { return "https://" + address; };
    backend::DashboardOptions o;
    o.sys = &sys;
    o.stateDirectory = (root.dir() / "state").string();
    o.runtimeDirectory = "/tmp/elsewhere";
    // Built from o and then put back into it, before the bridge and the router state are made from
    // o, so that both get this one set of services.
    services = backend::BuildServices(backend::ServicesSettingsFor(o, false));
    o.services = services;
    routes.desktopWeb = backend::HandlerForDesktopBridge(files, false, &routes, o);
    content = std::make_unique<backend::RouterState>(o, false, files, &routes);
    auto contentRoutes = [this](http::Router& r) { backend::ContentRoutes(r, *content); };
    // The last moment for changes: Peer and RemotePeer below are built from routes, phoneOnly and
    // healthOnly as the hook leaves them.
    if (before) before(*this);
    server = std::make_unique<http::Server>(Peer(routes, contentRoutes, phoneOnly), LanServerOptions());
    // Port 0 lets the system pick a free one, so tests can run side by side; the result holds the
    // real port.
    auto bound = server->listenTls("127.0.0.1:0", identity.tls);
    EXPECT_TRUE(bound.ok()) << bound.error().text();
    address = *bound;
    remote = std::make_unique<http::Server>(RemotePeer(routes, contentRoutes, healthOnly), LanServerOptions());
    auto rbound = remote->listenTls("127.0.0.1:0", identity.tls);
    EXPECT_TRUE(rbound.ok());
    remoteAddress = *rbound;
  }
  ~LanFixture() {
    // Both servers stop before any member is destroyed, since their handlers use routes, content
    // and the address strings.
    server->shutdown();
    remote->shutdown();
  }

  static http::Client tls13Client() {
    http::ClientOptions o;
    o.insecureSkipVerifyForTests = true;  // the app pins the fingerprint instead; checked on its own
    o.minTls = http::TlsVersion::Tls13;
    o.timeout = std::chrono::seconds(20);
    return http::Client(o);
  }

  // Headers in extra win over the defaults: a credential or a JSON content type is added only
  // where the caller set none. Without a body no content type is sent. Each call makes a new
  // client, and a failed transfer fails the test and gives a default response.
  http::ClientResponse call(const std::string& method, const std::string& path, const std::string& credential = "",
                            const std::string& body = "", http::Headers extra = {}, bool toRemote = false) const {
    http::ClientRequest req;
    req.method = method;
    req.url = "https://" + (toRemote ? remoteAddress : address) + path;
    req.headers = std::move(extra);
    if (!credential.empty() && !req.headers.find("Authorization")) req.headers.set("Authorization", "Bearer " + credential);
    if (!body.empty()) {
      if (!req.headers.find("Content-Type")) req.headers.set("Content-Type", "application/json");
      req.body = http::RequestBody::bytes(body);
    }
    auto res = tls13Client().send(tasks::Context(), req);
    EXPECT_TRUE(res.ok()) << method << " " << path << ": " << res.error().text();
    return res.ok() ? *res : http::ClientResponse{};
  }

  // A device of `role` paired through the store directly.
  Redeemed pair(const std::string& role, const std::string& name = "Device") {
    // A TV or a desktop request names itself when it asks, the other roles when they redeem.
    auto offer = routes.store->offer(role, role == "tv" || role == "desktop-request" ? name : "");
    EXPECT_TRUE(offer.ok());
    // An exchange secret means that approval is needed: the token approves, then the exchange
    // secret is redeemed, with no name because the offer has it.
    if (!offer->exchange.empty()) {
      EXPECT_TRUE(routes.store->approve(offer->token, role).ok());
      auto r = routes.store->redeem(offer->exchange, "", role);
      EXPECT_TRUE(r.ok());
      return *r;
    }
    auto r = routes.store->redeem(offer->token, name, role);
    EXPECT_TRUE(r.ok());
    return *r;
  }
};

}  // namespace vorn::pairing::testing
