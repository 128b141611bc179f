// A host of the LAN that opens a thousand connections and never sends a request must not
// lock other clients out of the LAN API, nor take anything from the loopback dashboard.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "http/server.hpp"
#include "http/writers.hpp"
#include "ip/host_port.hpp"
#include "main/pairing_startup.hpp"
#include "main/server.hpp"
#include "pairing/identity.hpp"
#include "process/open_files.hpp"
#include "support/curl.hpp"
#include "support/net_namespace.hpp"
#include "support/temp_root.hpp"

namespace vorn::main {
namespace {

using namespace std::chrono_literals;

constexpr const char* InnerFlag = "VORN_LAN_FLOOD_INNER";
constexpr const char* ServerAddress = "10.77.36.1";
constexpr const char* FloodAddress = "10.77.36.2";
constexpr const char* OtherAddress = "10.77.36.3";

// A TCP connection from `source` to `host:port` that never sends a byte; -1 when refused.
int silentConnection(const char* source, const char* host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(std::uint16_t(port));
  ::inet_pton(AF_INET, host, &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(LanFlood, AnotherAddressIsServedWhileOneHoldsAThousandSilentConnections) {
  auto inner = testing::runInPrivateNetworkNamespace(
      InnerFlag, "LanFloodInner.AnotherAddressIsServedWhileOneHoldsAThousandSilentConnections", 300s);
  if (inner.refused) GTEST_SKIP() << inner.output;
  EXPECT_TRUE(inner.exitedZero && inner.passedOne) << inner.output;
}

TEST(LanFloodInner, AnotherAddressIsServedWhileOneHoldsAThousandSilentConnections) {
  if (!testing::insideNetworkNamespaceOf(InnerFlag)) GTEST_SKIP() << "runs inside LanFlood";
  for (const char* a : {ServerAddress, FloodAddress, OtherAddress})
    ASSERT_TRUE(testing::addLoopbackAddress(std::string(a) + "/32"));
  // The servers' needs, and the flood's own client sockets, which live in this process too.
  auto limit = process::RaiseOpenFilesLimit(OpenFilesNeeded() + 2048);
  ASSERT_TRUE(limit.ok()) << limit.error().text();
  ASSERT_GE(*limit, OpenFilesNeeded() + 2048) << "the hard open-files limit is too low here";

  testing::TempRoot root;
  auto identity = pairing::LoadIdentity((root.dir() / "identity.seed").string());
  ASSERT_TRUE(identity.ok()) << identity.error().text();

  // The LAN server as the appliance runs it, except that silent clients are never timed out
  // while this test runs: whatever gets through, gets through while the flood holds.
  http::ServerOptions lanOptions = PeerServerOptions(PeerServer::Lan);
  lanOptions.handshakeTimeout = lanOptions.readHeaderTimeout = lanOptions.readTimeout = 600s;
  http::Server lan([](http::ResponseWriter& w, http::Request&) { (void)w.write("lan ok"); }, lanOptions);
  auto lanAddress = lan.listenTls(std::string(ServerAddress) + ":0", identity->tls);
  ASSERT_TRUE(lanAddress.ok()) << lanAddress.error().text();
  const int lanPort = std::stoi(ip::SplitHostPort(*lanAddress)->port);

  http::Server kiosk([](http::ResponseWriter& w, http::Request&) { (void)w.write("kiosk ok"); }, DashboardServerOptions());
  auto kioskAddress = kiosk.listen("127.0.0.1:0");
  ASSERT_TRUE(kioskAddress.ok());

  std::vector<int> flood;
  for (int i = 0; i < 1024; ++i) {
    int fd = silentConnection(FloodAddress, ServerAddress, lanPort);
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
  }

  auto other = testing::curl({"-sk", "--interface", OtherAddress, "--max-time", "120", "https://" + *lanAddress + "/"});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "lan ok");
  // The flood still holds what the server let it keep: the request above did not wait for it.
  EXPECT_GE(lan.activeConnections(), lanOptions.maxUnfinishedPerPeer) << "the silent connections were let go";
  EXPECT_LE(lan.activeConnections(), lanOptions.maxUnfinishedPerPeer + 1);

  for (int i = 0; i < 5; ++i) {
    auto poll = testing::curl({"-s", "--max-time", "60", "http://" + *kioskAddress + "/api/health"});
    EXPECT_EQ(poll.body, "kiosk ok") << "poll " << i;
  }
  for (int fd : flood) ::close(fd);
  lan.shutdown();
  kiosk.shutdown();
}

}  // namespace
}  // namespace vorn::main
