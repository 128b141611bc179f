// Requests per second of an authenticated GET through the paired LAN API's TLS 1.3 server
// (keep-alive, one credential lookup in SQLite per request), beside the same content route
// on the loopback dashboard. Usage: bench_pairing_lan [seconds] [connections]
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "loopback_conn.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "pairing/identity.hpp"
#include "pairing/routes.hpp"
#include "platform/paths.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"

using namespace vorn;
using vorn::bench::Conn;

namespace {

// Each thread owns one connection and sends its next request only after the last answer, so at
// most `connections` requests are in flight. A failed connection stops its own thread and is
// reported, while the others go on and the rate counts just their answers.
double run(int port, SSL_CTX* ctx, const std::string& request, double seconds, int connections) {
  std::atomic<long> done{0}, failed{0};
  // The deadline is set before the threads start, so connecting and the TLS handshake use up part
  // of the measured time.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] {
      Conn c(port, ctx);
      if (!c.ok()) {
        ++failed;
        return;
      }
      // The deadline is checked between requests, so one already sent is finished and counted.
      // Dividing by the measured time and not by `seconds` allows for that overrun.
      while (std::chrono::steady_clock::now() < until) {
        // roundTrip gives 0 for a broken connection, so this one test covers both that and an
        // error status.
        if (c.roundTrip(request) != 200) {
          ++failed;
          return;
        }
        ++done;
      }
    });
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%ld connections failed\n", failed.load());
  return double(done) / elapsed;
}

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 4;
  log::SetSinkForTesting([](std::string_view) {});

  testing::TempRoot root;
  platform::System sys = root.system();
  root.write(platform::paths::OsVersionFile, "Vorn OS 3.1\n");
  std::filesystem::create_directories(root.path(platform::paths::RunDir));
  auto identity = pairing::LoadIdentity((root.dir() / "identity.seed").string());
  auto store = pairing::Store::Open((root.dir() / "devices.sqlite").string());
  if (!identity || !store) return 1;
  pairing::Routes routes;
  routes.store = *store;
  routes.fingerprint = identity->fingerprint;
  // Nothing in this benchmark connects to this address; the requests go to the ports the two
  // servers are given below.
  routes.endpoint = [] { return std::string("https://127.0.0.1:1"); };
  // A few hundred paired devices, so the lookup runs against a realistic table.
  std::string credential;
  // Each pass overwrites the credential, so the requests carry that of the last device paired,
  // "Phone 299".
  for (int i = 0; i < 300; ++i) {
    auto offer = routes.store->offer("phone", "");
    auto paired = routes.store->redeem(offer->token, "Phone " + std::to_string(i), "phone");
    credential = paired->credential;
  }

  auto files = std::make_shared<testing::MemoryFiles>();
  backend::DashboardOptions o;
  o.sys = &sys;
  o.stateDirectory = (root.dir() / "state").string();
  o.runtimeDirectory = "/tmp/elsewhere";
  o.services = backend::BuildServices(backend::ServicesSettingsFor(o, false));
  // The route callback below holds this by reference, so it is declared before the server and
  // outlives it.
  backend::RouterState content(o, false, files, &routes);
  http::ServerOptions so;
  // Both servers get these same options, so their limits don't account for a difference between
  // the rates.
  so.idleTimeout = std::chrono::seconds(45);
  so.maxHeaderBytes = 16384;
  http::Server lan(pairing::Peer(routes, [&](http::Router& r) { backend::ContentRoutes(r, content); }, {}), so);
  auto lanAddress = lan.listenTls("127.0.0.1:0", identity->tls);
  http::Server dashboard(backend::HandlerWithPairing(files, false, &routes, o), so);
  auto dashAddress = dashboard.listen("127.0.0.1:0");
  if (!lanAddress || !dashAddress) return 1;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // A handshake below TLS 1.3 fails instead of being measured under the wrong label.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // HTTP/1.1 keeps the connection open by default, which Conn relies on to reuse its socket. The
  // bearer header goes out with every request, so the credential is checked each time and not once
  // per connection.
  std::string lanRequest = "GET /v1/content/api/cameras HTTP/1.1\r\nHost: " + *lanAddress +
                           "\r\nAuthorization: Bearer " + credential + "\r\n\r\n";
  std::string dashRequest = "GET /api/cameras HTTP/1.1\r\nHost: " + *dashAddress + "\r\n\r\n";
  std::string identityRequest = "GET /v1/identity HTTP/1.1\r\nHost: " + *lanAddress + "\r\n\r\n";
  // The three runs follow one another so that they don't compete for the processor, and each lasts
  // the full `seconds`. The null context in the last one makes Conn speak plain HTTP.
  double lanRate = run(portOf(*lanAddress), ctx, lanRequest, seconds, connections);
  double identityRate = run(portOf(*lanAddress), ctx, identityRequest, seconds, connections);
  double dashRate = run(portOf(*dashAddress), nullptr, dashRequest, seconds, connections);
  std::printf("connections %d, %.1f s each\n", connections, seconds);
  std::printf("LAN API over TLS 1.3, bearer lookup: %10.0f requests/s\n", lanRate);
  std::printf("LAN API over TLS 1.3, no credential:  %10.0f requests/s  (GET /v1/identity)\n", identityRate);
  std::printf("loopback dashboard, plain HTTP:      %10.0f requests/s\n", dashRate);
  // Every run has joined its threads by now, so no connection still uses the shared context.
  SSL_CTX_free(ctx);
  lan.shutdown();
  dashboard.shutdown();
  return 0;
}
