// Requests per second and latency of an authenticated read-only GET through the relay
// (client -> relay stand-in -> WebSocket frames -> agent -> relayed TLS listener) beside the
// same GET straight to the LAN API, with 4 and 64 concurrent flows, each a kept-alive TLS
// 1.3 connection. Usage: bench_relay_viewing [seconds per run]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/remote/vorn_remote.hpp"
#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "http/server.hpp"
#include "json/object.hpp"
#include "log/log.hpp"
#include "loopback_conn.hpp"
#include "pairing/identity.hpp"
#include "pairing/routes.hpp"
#include "platform/paths.hpp"
#include "support/memory_files.hpp"
#include "support/relay_standin.hpp"
#include "support/temp_root.hpp"

using namespace vorn;
using namespace std::chrono_literals;
using vorn::bench::Conn;

namespace {

struct Figures {
  double rate = 0;
  double meanMs = 0, p50Ms = 0, p99Ms = 0;
  long failed = 0;
};

// `ports[i]` is where flow i connects.
Figures run(const std::vector<int>& ports, SSL_CTX* ctx, const std::string& request, double seconds) {
  std::atomic<long> failed{0};
  std::mutex mu;
  std::vector<double> latencies;
  // One deadline is fixed before the first thread starts, so connecting and the TLS handshake use
  // up part of the run instead of extending it.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int port : ports)
    threads.emplace_back([&, port] {
      Conn c(port, ctx);
      if (!c.ok()) {
        ++failed;
        return;
      }
      std::vector<double> mine;
      // The deadline is tested only between requests: one still in flight when it passes is
      // finished and counted.
      while (std::chrono::steady_clock::now() < until) {
        auto t0 = std::chrono::steady_clock::now();
        if (c.roundTrip(request) != 200) {
          // The first answer other than 200 ends this flow and counts it once; the latencies it
          // had already gathered are still merged below.
          ++failed;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      // Each thread fills its own vector and takes the lock once, after its last request, so
      // waiting for the lock never shows up in a latency.
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  for (auto& t : threads) t.join();
  Figures f;
  f.failed = failed;
  // Taken after the joins, so the time that last requests ran past the deadline is in the divisor
  // too, matching the samples they added.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // With no sample the percentile lookups would index an empty vector; the result keeps its zeros
  // and the failure count set above.
  if (latencies.empty()) return f;
  std::sort(latencies.begin(), latencies.end());
  f.rate = double(latencies.size()) / elapsed;
  double sum = 0;
  for (double l : latencies) sum += l;
  f.meanMs = sum / double(latencies.size());
  f.p50Ms = latencies[latencies.size() / 2];
  // The index stays below the size for any non-empty vector: 1000 samples give index 990, a single
  // sample gives 0.
  f.p99Ms = latencies[latencies.size() * 99 / 100];
  return f;
}

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

void print(const char* path, int flows, const Figures& f) {
  std::printf("%-6s %3d flows: %9.0f requests/s  mean %7.3f ms  p50 %7.3f ms  p99 %7.3f ms%s\n", path, flows, f.rate,
              f.meanMs, f.p50Ms, f.p99Ms, f.failed ? "  (some connections failed)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  log::SetSinkForTesting([](std::string_view) {});

  testing::TempRoot root;
  platform::System sys = root.system();
  root.write(platform::paths::OsVersionFile, "Vorn OS 3.1\n");
  std::filesystem::create_directories(root.path(platform::paths::RunDir));
  const std::string dir = (root.dir() / "pairing").string();
  std::filesystem::create_directories(dir);
  auto identity = pairing::LoadIdentity(dir + "/identity.seed");
  auto store = pairing::Store::Open(dir + "/devices.sqlite");
  if (!identity || !store) return 1;
  pairing::Routes routes;
  routes.store = *store;
  routes.fingerprint = identity->fingerprint;
  routes.endpoint = [] { return std::string("https://127.0.0.1:1"); };

  // Four phones with grants of the linked account: four viewer sessions, 16 flows each at most.
  testing::RelayStandIn relay(identity->fingerprint);
  // This token and license pair has to agree with cloud-storage.json and with the license in every
  // grant below.
  relay.addToken("tok-1", "lic-1");
  std::ofstream(dir + "/cloud-storage.json") << R"({"license":"lic-1","token":"tok-1","enabled":false,"since":""})";
  std::vector<pairing::Redeemed> phones;
  json::Object grants;
  for (int i = 0; i < 4; ++i) {
    auto offer = routes.store->offer("phone", "");
    auto paired = routes.store->redeem(offer->token, "Phone " + std::to_string(i), "phone");
    phones.push_back(*paired);
    grants.always(paired->device.id, backend::remoteCapability{"cap", "lic-1", paired->device.id, identity->fingerprint,
                                                               relay.relayUrl()});
  }
  // The temporary stream closes at the end of the statement, so the complete grants are on disk
  // before the agent is started on this folder.
  std::ofstream(dir + "/" + backend::RemoteAccessFile) << grants.text();

  auto files = std::make_shared<testing::MemoryFiles>();
  backend::DashboardOptions o;
  o.sys = &sys;
  o.stateDirectory = (root.dir() / "state").string();
  o.runtimeDirectory = "/tmp/elsewhere";
  o.services = backend::BuildServices(backend::ServicesSettingsFor(o, false));
  backend::RouterState content(o, false, files, &routes);
  // Captures `content` by reference, so that object has to outlive both servers, which build their
  // routes from it.
  auto contentRoutes = [&](http::Router& r) { backend::ContentRoutes(r, content); };
  http::ServerOptions so;
  so.idleTimeout = 45s;
  so.maxHeaderBytes = 16384;
  so.maxConnections = 256;
  http::Server lan(pairing::Peer(routes, contentRoutes, {}), so);
  http::Server relayed(pairing::RemotePeer(routes, contentRoutes, {}), so);
  // Port 0 lets the system pick a free port; the returned address carries the real one, which
  // portOf reads later.
  auto lanAddress = lan.listenTls("127.0.0.1:0", identity->tls);
  auto relayedAddress = relayed.listenTls("127.0.0.1:0", identity->tls);
  if (!lanAddress || !relayedAddress) return 1;

  backend::VornRemoteSettings rs;
  rs.serviceBase = relay.serviceBase();
  rs.relayUrl = relay.relayUrl();
  rs.caFile = relay.caFile();
  rs.connectTo = relay.connectTo();
  rs.retryPause = 50ms;
  auto agent = backend::StartVornRemote(dir, *relayedAddress, identity->fingerprint, routes.store, rs);
  if (!relay.waitAgent()) return 1;
  std::vector<int> viewerPorts;
  // One viewer session per phone, in the order of `phones`, so an index means the same phone in
  // both vectors.
  for (const auto& p : phones) viewerPorts.push_back(portOf(relay.viewer(testing::RelayStandIn::NewSessionId(), p.device.id)));

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  std::printf("read-only GET /v1/content/api/cameras, TLS 1.3 kept alive, %.1f s per run\n", seconds);
  for (int flows : {4, 64}) {
    // Flow i belongs to phone i % 4, with that phone's credential.
    std::vector<Figures> lanRuns, relayRuns;
    // The parentheses matter: they make `flows` copies of the one LAN port, where braces would
    // list two elements.
    std::vector<int> lanPorts(std::size_t(flows), portOf(*lanAddress)), relayPorts;
    for (int i = 0; i < flows; ++i) relayPorts.push_back(viewerPorts[std::size_t(i % 4)]);
    const std::string request = "GET /v1/content/api/cameras HTTP/1.1\r\nHost: appliance\r\nAuthorization: Bearer " +
                                phones[0].credential + "\r\n\r\n";
    Figures lanFigures = run(lanPorts, ctx, request, seconds);
    Figures relayFigures = run(relayPorts, ctx, request, seconds);
    print("LAN", flows, lanFigures);
    print("relay", flows, relayFigures);
    // Means of 0.200 ms on the LAN and 0.500 ms through the relay would print as 2.50x and 0.300
    // ms added.
    std::printf("       %3d flows: relay latency %.2fx the LAN's (mean), added %.3f ms\n", flows,
                relayFigures.meanMs / lanFigures.meanMs, relayFigures.meanMs - lanFigures.meanMs);
  }
  SSL_CTX_free(ctx);
  agent->shutdown();
  lan.shutdown();
  relayed.shutdown();
  return 0;
}
