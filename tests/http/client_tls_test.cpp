/*
 * Checks when the HTTPS client accepts a server: by signing authority, by host name and by
 * protocol version. Each test starts its own loopback TLS server with certificates made once per
 * process, and a refusal must come back as a TlsFailed error in the result.
 */
#include "http/client_test_server.hpp"  // first: it settles how Asio is compiled
#include <gtest/gtest.h>

#include "http/client.hpp"

namespace vorn::http {
namespace {

using testing::HttpRequest;
using testing::LoopbackServer;
using testing::makeResponse;
using testing::serverTls;
using testing::TestCertificates;
using testing::tlsHttp;

auto hello = [](const HttpRequest& req) { return makeResponse(200, "secure " + std::string(req.target())); };

TEST(HttpClientTls, TrustsOnlyTheGivenAuthority) {
  const auto& certs = TestCertificates::get();
  LoopbackServer server(tlsHttp(serverTls(certs.serverCert, certs.serverKey), hello));
  std::string url = server.url("https", "/x");

  ClientOptions trusted;
  trusted.caFile = certs.caFile;
  auto ok = Client(trusted).get(tasks::Context(), url);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->body, "secure /x");

  struct Case {
    std::string name;
    ClientOptions options;
  };
  ClientOptions other;
  other.caFile = certs.otherCaFile;
  // The platform's store does not hold the test authority either.
  std::vector<Case> refused = {{"unrelated authority", other}, {"platform trust store", ClientOptions()}};
  // A failed handshake ends only its own connection, so the one server serves all four attempts of
  // this test.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto res = Client(c.options).get(tasks::Context(), url);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is(TlsFailed)) << res.error().text();
  }

  // No authority is named, just as in the platform store case refused above, so success here can
  // come only from the skip flag.
  ClientOptions insecure;
  insecure.insecureSkipVerifyForTests = true;
  auto skipped = Client(insecure).get(tasks::Context(), url);
  ASSERT_TRUE(skipped.ok()) << skipped.error().text();
}

TEST(HttpClientTls, RefusesACertificateForAnotherName) {
  const auto& certs = TestCertificates::get();
  // The trusted authority signed this certificate, but for camera.invalid, while the URL names
  // 127.0.0.1.
  LoopbackServer server(tlsHttp(serverTls(certs.wrongNameCert, certs.wrongNameKey), hello));
  ClientOptions o;
  o.caFile = certs.caFile;
  auto res = Client(o).get(tasks::Context(), server.url("https", "/"));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is(TlsFailed)) << res.error().text();
}

TEST(HttpClientTls, MinimumVersionRefusesAnOlderServer) {
  const auto& certs = TestCertificates::get();
  LoopbackServer server(tlsHttp(serverTls(certs.serverCert, certs.serverKey, /*maxTls12=*/true), hello));
  ClientOptions o;
  o.caFile = certs.caFile;
  auto tls12 = Client(o).get(tasks::Context(), server.url("https", "/"));
  ASSERT_TRUE(tls12.ok()) << tls12.error().text();
  // Only the minimum changes between the calls; the first success shows that the TLS 1.2 server
  // itself works.
  o.minTls = TlsVersion::Tls13;
  auto tls13 = Client(o).get(tasks::Context(), server.url("https", "/"));
  ASSERT_FALSE(tls13.ok());
  EXPECT_TRUE(tls13.error().is(TlsFailed)) << tls13.error().text();
}

}  // namespace
}  // namespace vorn::http
