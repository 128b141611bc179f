#pragma once
// A cloud link against the cloud stand-in, with its two dashboard rows served on a loopback
// router as the dashboard registers them (access rule included), and a paired side whose
// fingerprint the link sends.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backend/cloud/vorn_cloud.hpp"
#include "backend/shell/services_setup.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "pairing/routes.hpp"
#include "support/cloud_standin.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"
#include "support/time_scale.hpp"

namespace vorn::backend::cloud_testing {

inline const std::string CodeA = std::string(40, 'A') + "a_-";  // 43 characters
inline const std::string CodeB = std::string(42, 'B') + "9";
inline constexpr auto Wait = std::chrono::seconds(60);

struct CloudLink {
  vorn::testing::CloudStandIn cloud;
  const platform::System& sys;
  std::string state;
  pairing::Routes pairs;
  std::shared_ptr<VornCloudSlot> slot;
  std::unique_ptr<RouterState> routerState;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::string host;

  // `sys` is the seam (its root holds the recordings volume); `stateDir` the state directory.
  CloudLink(const platform::System& s, std::string stateDir) : sys(s), state(std::move(stateDir)) {
    std::filesystem::create_directories(state);
    pairs.fingerprint = "SHA256:fingerprint-of-test";
    slot = std::make_shared<VornCloudSlot>(VornCloudSettings{&sys, cloud.settings()});
    DashboardOptions o;
    o.sys = &sys;
    o.stateDirectory = state;
    o.cloud = slot;
    o.services = BuildServices(ServicesSettingsFor(o, false));
    routerState = std::make_unique<RouterState>(o, false, std::make_shared<vorn::testing::MemoryFiles>(), &pairs);
    for (const RouteRow& row : CloudRows()) HandleRoute(router, *routerState, row.pattern, row.access, row.make(*routerState));
    server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { router.serve(w, r); });
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    host = addr ? *addr : "";
  }
  ~CloudLink() {
    server->shutdown();
    slot.reset();
    routerState.reset();  // the rows' handlers hold the link too
  }

  std::shared_ptr<vornCloud> link() { return slot->newVornCloud(state, pairs.fingerprint); }

  http::ClientResponse call(const std::string& method, const std::string& body = "", bool asPage = true,
                            const std::string& contentType = "application/json") const {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + host + "/api/storage/cloud";
    if (!body.empty()) {
      req.body = http::RequestBody::bytes(body);
      req.headers.set("Content-Type", contentType);
    }
    req.headers.set("Origin", asPage ? "http://" + host : "http://evil.example");
    auto a = http::Client(http::ClientOptions{.timeout = std::chrono::seconds(30)}).send(tasks::Context(), req);
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : http::ClientResponse{};
  }
  http::ClientResponse linkWith(const std::string& code) { return call("POST", R"({"code":")" + code + R"("})"); }
  http::ClientResponse setEnabled(bool on) { return call("POST", std::string(R"({"enabled":)") + (on ? "true" : "false") + "}"); }

  // A whole pass of the loop that began after now.
  void nextPass(vornCloud& l) { ASSERT_TRUE(l.passAfterNow(vorn::testing::scaled(std::chrono::milliseconds(Wait)))) << "no pass"; }
};

}  // namespace vorn::backend::cloud_testing
