// Requests per second of an authenticated GET through the paired LAN API's TLS 1.3 server
// (keep-alive, one credential lookup in SQLite per request), beside the same content route
// on the loopback dashboard. Usage: bench_pairing_lan [seconds] [connections]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/shell/router.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "pairing/identity.hpp"
#include "pairing/routes.hpp"
#include "platform/paths.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"

using namespace vorn;

namespace {

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One kept-alive connection, plain or TLS, that sends a request and reads one answer.
class Conn {
 public:
  Conn(int port, SSL_CTX* ctx) : fd_(connectLoopback(port)) {
    if (ctx && fd_ >= 0) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) fd_ = -1;
    }
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The status of the answer, or 0 when the connection broke.
  int roundTrip(const std::string& request) {
    if (!writeAll(request)) return 0;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::size_t length = 0;
    auto cl = buf_.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::stoul(buf_.substr(cl + 16));
    int status = std::atoi(buf_.c_str() + 9);
    while (buf_.size() < end + 4 + length)
      if (!fill()) return 0;
    buf_.erase(0, end + 4 + length);
    return status;
  }

 private:
  bool writeAll(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      int n = ssl_ ? SSL_write(ssl_, s.data() + done, int(s.size() - done)) : int(::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  bool fill() {
    char tmp[16384];
    int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : int(::recv(fd_, tmp, sizeof tmp, 0));
    if (n <= 0) return false;
    buf_.append(tmp, std::size_t(n));
    return true;
  }
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

double run(int port, SSL_CTX* ctx, const std::string& request, double seconds, int connections) {
  std::atomic<long> done{0}, failed{0};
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
      while (std::chrono::steady_clock::now() < until) {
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
  routes.endpoint = [] { return std::string("https://127.0.0.1:1"); };
  // A few hundred paired devices, so the lookup runs against a realistic table.
  std::string credential;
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
  backend::RouterState content(o, false, files, &routes);
  http::ServerOptions so;
  so.idleTimeout = std::chrono::seconds(45);
  so.maxHeaderBytes = 16384;
  http::Server lan(pairing::Peer(routes, [&](http::Router& r) { backend::ContentRoutes(r, content); }, {}), so);
  auto lanAddress = lan.listenTls("127.0.0.1:0", identity->tls);
  http::Server dashboard(backend::HandlerWithPairing(files, false, &routes, o), so);
  auto dashAddress = dashboard.listen("127.0.0.1:0");
  if (!lanAddress || !dashAddress) return 1;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  std::string lanRequest = "GET /v1/content/api/cameras HTTP/1.1\r\nHost: " + *lanAddress +
                           "\r\nAuthorization: Bearer " + credential + "\r\n\r\n";
  std::string dashRequest = "GET /api/cameras HTTP/1.1\r\nHost: " + *dashAddress + "\r\n\r\n";
  std::string identityRequest = "GET /v1/identity HTTP/1.1\r\nHost: " + *lanAddress + "\r\n\r\n";
  double lanRate = run(portOf(*lanAddress), ctx, lanRequest, seconds, connections);
  double identityRate = run(portOf(*lanAddress), ctx, identityRequest, seconds, connections);
  double dashRate = run(portOf(*dashAddress), nullptr, dashRequest, seconds, connections);
  std::printf("connections %d, %.1f s each\n", connections, seconds);
  std::printf("LAN API over TLS 1.3, bearer lookup: %10.0f requests/s\n", lanRate);
  std::printf("LAN API over TLS 1.3, no credential:  %10.0f requests/s  (GET /v1/identity)\n", identityRate);
  std::printf("loopback dashboard, plain HTTP:      %10.0f requests/s\n", dashRate);
  SSL_CTX_free(ctx);
  lan.shutdown();
  dashboard.shutdown();
  return 0;
}
