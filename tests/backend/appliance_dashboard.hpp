#pragma once
// The appliance-mode dashboard router on a loopback port, rooted in a temporary folder, with
// the process's forensic vault moved into that folder and an empty sign-in table, and a
// small client for it.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backend/users/forensic_vault.hpp"
#include "backend/users/rbac.hpp"
#include "backend/shell/router.hpp"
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
  std::unique_ptr<http::Server> server;
  std::string host;

  explicit ApplianceDashboard(DashboardOptions o = {}) {
    root.write(platform::paths::OsVersionFile, "Vorn OS 3.1\n");
    ForensicVault::process().configure(vaultSettings());
    SignInTable::process().clear();
    o.sys = &sys;
    if (o.stateDirectory.empty()) o.stateDirectory = (root.dir() / "state").string();
    o.runtimeDirectory = "/tmp/elsewhere";
    server = std::make_unique<http::Server>(
        HandlerWithPairing(std::make_shared<vorn::testing::MemoryFiles>(), false, nullptr, o));
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    host = addr ? *addr : "";
  }
  ~ApplianceDashboard() {
    server->shutdown();
    ForensicVault::process().configure(ForensicVaultSettings{});
    SignInTable::process().clear();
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
