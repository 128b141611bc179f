#pragma once
// The appliance-mode dashboard router on a loopback port, rooted in a temporary folder, with
// services of its own (the forensic vault in that folder, an empty sign-in table), and a
// small client for it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backend/users/forensic_vault.hpp"
#include "backend/users/rbac.hpp"
#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "platform/paths.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend::testing {

struct ApplianceDashboard {
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  std::string vaultPath = (root.dir() / "state" / "forensic_vault.db").string();
  DashboardOptions options;
  std::shared_ptr<Services> services;
  std::unique_ptr<http::Server> server;
  std::string host;

  explicit ApplianceDashboard(DashboardOptions o = {}) : options(std::move(o)) {
    root.write(platform::paths::OsVersionFile, "Vorn OS 3.1\n");
    options.sys = &sys;
    if (options.stateDirectory.empty()) options.stateDirectory = (root.dir() / "state").string();
    options.runtimeDirectory = "/tmp/elsewhere";
    restart();
  }
  ~ApplianceDashboard() { server->shutdown(); }

  // Serves again with new services, made from the settings as `adjust` leaves them.
  void restart(const std::function<void(ServicesSettings&)>& adjust = {}) {
    if (server) server->shutdown();
    ServicesSettings settings = ServicesSettingsFor(options, false);
    settings.vault = vaultSettings();
    if (adjust) adjust(settings);
    services = BuildServices(std::move(settings));
    options.services = services;
    server = std::make_unique<http::Server>(
        HandlerWithPairing(std::make_shared<vorn::testing::MemoryFiles>(), false, nullptr, options));
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    host = addr ? *addr : "";
  }

  ForensicVaultSettings vaultSettings(std::string adminPassword = "") const {
    ForensicVaultSettings s;
    s.sys = &sys;
    s.dbPathSetting = vaultPath;
    s.adminPasswordSetting = std::move(adminPassword);
    return s;
  }

  // One request; `cookie` is sent as the Cookie field, JSON bodies with the page's Origin.
  http::ClientResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& cookie = "", bool asPage = true) const {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + host + path;
    if (!body.empty()) {
      req.body = http::RequestBody::bytes(body);
      req.headers.set("Content-Type", "application/json");
    }
    if (asPage) req.headers.set("Origin", "http://" + host);
    if (!cookie.empty()) req.headers.set("Cookie", cookie);
    auto a = http::Client(http::ClientOptions{.timeout = std::chrono::seconds(30)})
                 .send(tasks::Context(), req);
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : http::ClientResponse{};
  }
};

}  // namespace vorn::backend::testing
