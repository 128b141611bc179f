/*
 * Runs the server over TLS with a throwaway certificate and checks which protocol versions it
 * takes, how it treats mismatched keys, client disconnects and failed handshakes. The fixture
 * creates the certificate and key with openssl before each test and loads them into tls_, which
 * the tests pass to listenTls(). curl acts as the client where a real handshake is needed, and a
 * raw socket where it has to fail.
 */
#include <gtest/gtest.h>

#include <future>

#include "http/server.hpp"
#include "http/writers.hpp"
#include "server_harness.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (root_.dir() / "cert.pem").string();
    key_ = (root_.dir() / "key.pem").string();
    auto made = testing::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_, "-out", cert_, "-days", "1",
                              "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.exitCode, 0);
    auto tls = TlsConfig::fromFiles(cert_, key_);
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    tls_ = *tls;
  }
  vorn::testing::CurlAnswer fetch(const std::string& address, std::vector<std::string> extra) {
    // --cacert makes curl accept the self-signed certificate as its own authority, so verification
    // stays on.
    std::vector<std::string> args = {"--cacert", cert_, "https://" + address + "/"};
    args.insert(args.begin(), extra.begin(), extra.end());
    return vorn::testing::curl(args);
  }
  vorn::testing::TempRoot root_;
  std::string cert_, key_;
  TlsConfig tls_;
};

TEST_F(TlsServer, AcceptsTls13AndRefusesTls12) {
  Server server([](ResponseWriter& w, Request& r) { (void)w.write(r.tls() ? "secure" : "plain"); });
  auto address = server.listenTls("127.0.0.1:0", tls_);
  ASSERT_TRUE(address.ok()) << address.error().text();

  auto ok = fetch(*address, {"--tlsv1.3"});
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.body, "secure");
  // A client that offers HTTP/2 gets HTTP/1.1.
  auto h2 = fetch(*address, {"--http2"});
  EXPECT_EQ(h2.body, "secure");
  EXPECT_EQ(h2.httpVersion, "1.1");

  // Two requests over one kept-alive TLS connection.
  auto twice = vorn::testing::curl({"--cacert", cert_, "https://" + *address + "/a", "https://" + *address + "/b"});
  EXPECT_EQ(twice.body, "securesecure");
  // curl prints both bodies one after the other. The connection count shows that the second
  // request reused the first handshake.
  EXPECT_EQ(twice.connections, 1);

  // --tls-max keeps curl from moving up to 1.3, so the handshake has no common version and must
  // fail.
  auto old = fetch(*address, {"--tlsv1.2", "--tls-max", "1.2"});
  EXPECT_NE(old.exitCode, 0);
  EXPECT_EQ(old.body, "");
}

TEST_F(TlsServer, RefusesAKeyThatIsNotTheCertificates) {
  TlsConfig wrong = tls_;
  auto other = testing::run({"/usr/bin/openssl", "genpkey", "-algorithm", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1"});
  ASSERT_EQ(other.exitCode, 0);
  // The key is well formed and of the same curve but belongs to another pair, so just a comparison
  // with the certificate can reveal it. The garbage case below fails earlier, at parsing.
  wrong.privateKeyPem = other.out;
  Server server([](ResponseWriter&, Request&) {});
  EXPECT_FALSE(server.listenTls("127.0.0.1:0", wrong).ok());
  TlsConfig garbage{"not a certificate", "not a key"};
  EXPECT_FALSE(server.listenTls("127.0.0.1:0", garbage).ok());
}

TEST_F(TlsServer, CancelsTheRequestWhenATlsClientLeaves) {
  std::promise<bool> canceled;
  Server server([&](ResponseWriter& w, Request& r) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so wait_for() returns false in either case and the verdict
    // rests on the token being stopped.
    bool stopped = cv.wait_for(lock, r.stopToken(), 60s, [] { return false; }) == false && r.stopToken().stop_requested();
    canceled.set_value(stopped);
    (void)w.write("late");
  });
  auto address = server.listenTls("127.0.0.1:0", tls_);
  ASSERT_TRUE(address.ok());
  // curl gives up after one second and drops the connection while the handler is still waiting.
  auto gone = vorn::testing::curl({"--cacert", cert_, "--max-time", "1", "https://" + *address + "/"});
  EXPECT_NE(gone.exitCode, 0);
  // Stopped, not run out: the handler's own 5 s wait would report false.
  auto result = canceled.get_future();
  // Stopped, not timed out: the stop came when the client left.
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace vorn::http

namespace vorn::http {
namespace {

TEST_F(TlsServer, AFloodOfFailedHandshakesWritesOneLogLine) {
  std::vector<std::string> lines = vorn::testing::linesLoggedBy([&] {
    Server server([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
    auto address = server.listenTls("127.0.0.1:0", tls_);
    ASSERT_TRUE(address.ok());
    const int port = std::stoi(address->substr(address->rfind(':') + 1));
    for (int i = 0; i < 50; ++i) {
      testing::RawClient c(port);
      ASSERT_TRUE(c.connected());
      (void)c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");  // not a TLS hello
      // Waiting for each close makes sure that the server has dealt with this failure before the
      // next one starts.
      EXPECT_TRUE(c.closedWithin(60000ms));
    }
    // Shut down inside the capture, so that lines written while stopping are counted too.
    server.shutdown();
  });
  std::size_t handshakeLines = 0;
  for (const auto& l : lines) handshakeLines += l.find("TLS handshake error") != std::string::npos;
  EXPECT_GE(handshakeLines, 1u);
  // Two are allowed because the fifty attempts may run across the border between two periods.
  EXPECT_LE(handshakeLines, 2u) << "one line per ten seconds, however many fail";
}

}  // namespace
}  // namespace vorn::http
