/*
 * Runs a real HTTP server inside the test process and lets tests reach it from both sides: over
 * the network with curl, and directly through the link's SQLite store. The constructor lays down
 * the state directory, clock and settings before it builds the services and starts listening,
 * because each step uses the ones before it. Helpers record a failed expectation and mostly return
 * an empty result, so a test carries on after a bad answer.
 */
#pragma once
// The appliance dashboard on a loopback port with the portal link rooted in a temporary
// folder: the link's settings file written as the portal would have left it, the link's
// store opened as the routes open it, and requests sent with curl.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "backend/ai/ai_stage.hpp"
#include "backend/core/route_table.hpp"
#include "backend/portal/portal_link.hpp"
#include "backend/portal/portal_store.hpp"
#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "http/server.hpp"
#include "json/read.hpp"
#include "support/curl.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend::portaltest {

// Both secrets are longer than ten characters, so their masked forms still show a beginning that
// tests can compare.
inline constexpr const char* LinkOn = R"({"enabled": true, "pendrixUrl": "http://127.0.0.1:9", "tenantId": "T-1",
  "apiKey": "pk_live_0123456789abcdef", "hmacSecret": "whsec_0123456789"})";

struct PortalDashboard {
  testing::TempRoot root;
  platform::System sys = root.system();
  std::string state = (root.dir() / "state").string();
  std::shared_ptr<aiStage> ai;
  DashboardOptions options;
  std::unique_ptr<http::Server> server;
  std::string base;

  // `settings` is the link's settings file (none when empty); with `withAI` an AI event store.
  explicit PortalDashboard(const std::string& settings = LinkOn, bool withAI = false,
                           platform::System::WallClock::time_point now = {}) {
    // Has to come before the settings are written: an output file stream does not create missing
    // directories and would fail without a word.
    std::filesystem::create_directories(state);
    // The default time point stands for no fixed clock, so the epoch itself cannot be asked for.
    if (now != platform::System::WallClock::time_point{}) sys.setClock([now] { return now; });
    if (!settings.empty()) writeSettings(settings);
    if (withAI) ai = std::make_shared<aiStage>(aiSettings{.sys = &sys, .stateDirectory = state});
    options.sys = &sys;
    options.stateDirectory = state;
    options.runtimeDirectory = "/tmp/elsewhere";
    options.ai = ai;
    options.services = BuildServices(ServicesSettingsFor(options, false));
    server = std::make_unique<http::Server>(HandlerWithPairing(std::make_shared<vorn::testing::MemoryFiles>(), false, nullptr, options));
    // Port 0 lets the system choose a free port, so the base address is known only after
    // listening.
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    base = "http://" + *addr;
  }
  // Stops the server while the services, the clock and the temporary folder still exist; members
  // are destroyed only after this body.
  ~PortalDashboard() { server->shutdown(); }

  void writeSettings(const std::string& json) const {
    std::ofstream(std::filesystem::path(state) / "pendrix-bridge.json") << json;
  }
  // The link's store as its own opening leaves it.
  pendrixLink& link() const { return *options.services->pendrix; }
  std::unique_ptr<pendrixStore> store() const {
    auto store = link().openPendrixDB();
    EXPECT_TRUE(store) << store.error().text();
    return store ? std::move(*store) : nullptr;
  }
  void exec(const std::string& sql) const { store()->database().exec(sql); }
  // Every row of `sql`, each column as text.
  std::vector<std::vector<std::string>> select(const std::string& sql) const {
    // The store is held in a variable declared before the statement, so the statement is finalized
    // first and the database closes after it.
    auto s = store();
    SQLite::Statement q(s->database(), sql);
    std::vector<std::vector<std::string>> rows;
    while (q.executeStep()) {
      rows.emplace_back();
      for (int i = 0; i < q.getColumnCount(); i++) rows.back().push_back(q.getColumn(i).getString());
    }
    return rows;
  }

  // The origin "own" becomes the dashboard's own address, an empty one sends no Origin header, and
  // anything else is sent as given. An empty type leaves the Content-Type to curl.
  vorn::testing::CurlAnswer send(const std::string& method, const std::string& path, const std::string& body = "",
                                 const std::string& type = "application/json", const std::string& origin = "own",
                                 std::vector<std::string> headers = {}) const {
    std::vector<std::string> args = {"-X", method, base + path};
    if (!type.empty()) args.insert(args.end(), {"-H", "Content-Type: " + type});
    if (origin == "own") args.insert(args.end(), {"-H", "Origin: " + base});
    else if (!origin.empty()) args.insert(args.end(), {"-H", "Origin: " + origin});
    for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
    // Sent from a file with its bytes unchanged. Calls on one dashboard share that file, so they
    // must not overlap.
    if (!body.empty()) args.insert(args.end(), {"--data-binary", "@" + root.write("/body", body)});
    return vorn::testing::curl(args);
  }
  vorn::testing::CurlAnswer get(const std::string& path, std::vector<std::string> headers = {}) const {
    std::vector<std::string> args = {base + path};
    for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
    return vorn::testing::curl(args);
  }
  json::Value getJson(const std::string& path) const {
    auto answer = get(path);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    auto v = json::Parse(answer.body);
    EXPECT_TRUE(v) << answer.body;
    return v ? *v : json::Value();
  }
  // The queued portal events' payloads, oldest first.
  std::vector<json::Value> queued() const {
    std::vector<json::Value> out;
    // Events created at the same stored time are told apart by rowid.
    for (const auto& row : select("SELECT payload_json FROM pendrix_event_queue ORDER BY created_at, rowid")) {
      auto v = json::Parse(row[0]);
      EXPECT_TRUE(v);
      if (v) out.push_back(*v);
    }
    return out;
  }
};

}  // namespace vorn::backend::portaltest
