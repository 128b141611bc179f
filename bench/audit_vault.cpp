// The forensic vault under load: audit rows per second through recordAuditEvent with
// 8 writer threads on one connection, and the latency of role-gated GETs on a loopback
// dashboard (each request reads the caller's row from the vault). The vault is a real file.
//
//   bench_audit_vault [folder on the file system to test] [events per writer] [requests]
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/users/audit_log.hpp"
#include "backend/users/forensic_vault.hpp"
#include "backend/users/rbac.hpp"
#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "support/memory_files.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;

static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sends the requests one after another, so each time is that of a lone request with no others
// queued beside it. A transport error or a status other than 200 ends the whole process, because
// percentiles over failed requests would mean nothing.
static void latency(const char* what, const std::string& host, const std::string& path, const std::string& cookie,
                    int requests) {
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(30)});
  std::vector<double> times;
  for (int i = 0; i < requests; ++i) {
    http::ClientRequest req;
    req.url = "http://" + host + path;
    if (!cookie.empty()) req.headers.set("Cookie", cookie);
    // The clock starts once the request is built and is read again before the status check, so
    // neither counts towards the time.
    auto t0 = Clock::now();
    auto a = client.send(tasks::Context(), req);
    times.push_back(ms(Clock::now() - t0));
    if (!a || a->status != 200) {
      std::fprintf(stderr, "%s: request failed\n", what);
      std::exit(1);
    }
  }
  // The percentiles are read by position, which needs sorted times. With the default 2000 requests
  // they are the entries at index 1000, 1800 and 1980.
  std::sort(times.begin(), times.end());
  std::printf("%-44s median %.3f ms  p90 %.3f ms  p99 %.3f ms\n", what, times[times.size() / 2],
              times[times.size() * 9 / 10], times[times.size() * 99 / 100]);
}

int main(int argc, char** argv) {
  std::string parent = argc > 1 ? argv[1] : fs::temp_directory_path().string();
  int perWriter = argc > 2 ? std::atoi(argv[2]) : 5000;
  int requests = argc > 3 ? std::atoi(argv[3]) : 2000;
  std::string base = parent + "/vorn-vault-bench-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so from here on base names the folder that
  // was made. Paths derived from it must be built after this call.
  if (!::mkdtemp(base.data())) return 1;
  log::SetSinkForTesting([](std::string_view) {});

  backend::DashboardOptions o;
  o.stateDirectory = base;
  o.runtimeDirectory = base + "/run";
  backend::ServicesSettings servicesSettings = backend::ServicesSettingsFor(o, false);
  // A reference, not a copy: the path set through it has to be in servicesSettings before
  // BuildServices reads it. The direct SQLite connections below open the same file.
  backend::ForensicVaultSettings& settings = servicesSettings.vault;
  settings.dbPathSetting = base + "/forensic_vault.db";
  o.services = backend::BuildServices(servicesSettings);
  backend::ForensicVault& vault = *o.services->vault;
  if (!vault.open()) return 1;

  constexpr int Writers = 8;
  auto t0 = Clock::now();
  {
    // The jthreads join when this block closes, so the time taken after it covers every write. It
    // also includes starting the threads.
    std::vector<std::jthread> writers;
    for (int w = 0; w < Writers; ++w)
      writers.emplace_back([w, perWriter, &vault] {
        // Each writer ignores the result of its calls; the row count afterwards is what catches a
        // failed write.
        for (int i = 0; i < perWriter; ++i)
          (void)backend::recordAuditEvent(vault, "writer-" + std::to_string(w), "ADMIN", "forensic_export",
                                          "camera-1/clip-" + std::to_string(i),
                                          {{"bytes", std::int64_t(i)}, {"reason", std::string("bench")}});
      });
  }
  const double seconds = ms(Clock::now() - t0) / 1000;
  const int total = Writers * perWriter;
  {
    // Counts through a separate read-only connection, so it sees what reached the database and not
    // what the writers believe. The match must be exact, 8 x 5000 = 40000 by default, so an extra
    // audit row would fail it too.
    SQLite::Database db(settings.dbPathSetting, SQLite::OPEN_READONLY);
    if (db.execAndGet("SELECT COUNT(*) FROM immutable_audit_log").getInt() != total) {
      std::fprintf(stderr, "rows lost\n");
      return 1;
    }
  }
  std::printf("recordAuditEvent, %d writers x %d events: %.0f rows/s (%.3f s)\n", Writers, perWriter, total / seconds,
              seconds);

  // A signed-in investigator, as the sign-in route would leave it.
  {
    SQLite::Database db(settings.dbPathSetting, SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO rbac_users(username, role, password_hash, active, created_at) "
            "VALUES('ivy', 'INVESTIGATOR', '', 1, '2026-01-01T00:00:00Z')");
  }
  // The token comes from the same services object that the server receives through o, which lets
  // the server recognise the cookie.
  const std::string cookie = "korvel_vorn_user=" + o.services->signIns->issue("ivy");

  http::Server server(
      backend::HandlerWithPairing(std::make_shared<testing::MemoryFiles>(), false, nullptr, o));
  // Port 0 lets the system pick a free port; the address returned carries the real one and goes
  // into the request URLs.
  auto addr = server.listen("127.0.0.1:0");
  if (!addr) return 1;
  latency("GET /api/rbac/me (signed in, no gate)", *addr, "/api/rbac/me", cookie, requests);
  latency("GET /api/rbac/users (gate, no sign-in, 2 users)", *addr, "/api/rbac/users", "", requests);
  latency("GET /api/audit/logs (gate, signed in, 150 rows)", *addr, "/api/audit/logs", cookie, requests);
  server.shutdown();

  // The gate alone, in process: cookie lookup, token table and one vault read.
  http::Request r("GET", "/api/audit/logs");
  r.headers().set("Cookie", cookie);
  constexpr int Checks = 20000;
  // Comparing the role on every call stops the run if a lookup fails, so a quick refusal can't
  // pass for a fast check. A total of 400 ms would print as 400 * 1000 / 20000 = 20 us per call.
  auto c0 = Clock::now();
  for (int i = 0; i < Checks; ++i)
    if (backend::resolveRBACContext(backend::Accounts(*o.services), r).role != "INVESTIGATOR") return 1;
  std::printf("resolveRBACContext (signed in): %.2f us per call\n", ms(Clock::now() - c0) * 1000 / Checks);
  fs::remove_all(base);
  return 0;
}
