/*
 * Drives the paired LAN API over real TLS connections and checks who may do what. Most tests build
 * a LanFixture, get credentials either through its pair shortcut or through the HTTP pairing
 * routes, and then compare statuses and exact bodies. Pairing starts with an offer whose token is
 * redeemed once for a device credential; TV and desktop requests also hand out an exchange secret
 * that works only after a phone has approved the token. The tests of the address guard call the
 * Peer handler directly, because a loopback connection cannot pose as another remote address. The
 * last test sends its calls to the fixture's second, narrower listener.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tuple>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "backend/users/forensic_vault.hpp"
#include "crypto/sha256.hpp"
#include "http/request.hpp"
#include "json/read.hpp"
#include "lan_fixture.hpp"
#include "support/curl.hpp"
#include "support/recording_writer.hpp"

namespace vorn::pairing {
namespace {

using testing::LanFixture;
using vorn::testing::curl;

// Bad JSON fails the test but does not stop it; the caller goes on with a default value.
json::Value parse(const std::string& body) {
  auto v = json::Parse(body);
  EXPECT_TRUE(v.ok()) << body;
  return v.ok() ? *v : json::Value();
}

std::string pairBody(const std::string& token, const std::string& name) {
  return json::Object().always("token", token).always("name", name).text();
}

// The SubjectPublicKeyInfo digest of the certificate the server presents, read by a plain
// OpenSSL TLS 1.3 client, as a companion app computes it before trusting the appliance.
std::string servedFingerprint(const std::string& address) {
  // The address has the form host:port, and the text after the last colon is the port.
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // With this floor the handshake fails, rather than falling back, if the server offers only an
  // older version.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string out;
  // No verify mode is set, and an OpenSSL client does not reject an unverified chain by default,
  // so the handshake completes with a self-signed certificate. If it fails, out stays empty and
  // the caller's comparison with the real fingerprint fails.
  if (SSL_connect(ssl) == 1) {
    EXPECT_EQ(SSL_version(ssl), TLS1_3_VERSION);
    // The get1 form returns a reference of its own, which is why it is freed below.
    X509* cert = SSL_get1_peer_certificate(ssl);
    // Measures the encoding first, then writes it; the digest covers the whole
    // SubjectPublicKeyInfo, the same bytes that the identity test hashes.
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), nullptr);
    std::string spki(std::size_t(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(spki.data());
    i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &p);
    out = crypto::Base64RawUrlEncode(crypto::Sha256(spki));
    X509_free(cert);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

// A paired device's download of evidence is on record under the device, its kind and id.
TEST(LanApi, AuditRowsNameThePairedDevice) {
  LanFixture f;  // its services keep the vault in its state directory
  f.root.write("/state/exports/exp_0123456789abcdef.mp4", "evidence");
  Redeemed tv = f.pair("tv", "Lobby screen");
  // The TV's credential is enough for the download, and the audit row has to be written by the
  // time the answer has arrived.
  auto down = f.call("GET", "/v1/content/api/exports/forensic/exp_0123456789abcdef/download", tv.credential);
  ASSERT_EQ(down.status, 200) << down.body;
  auto rows = f.services->vault->listAuditLogs(10);
  ASSERT_TRUE(rows) << rows.error().text();
  // One row exactly: neither the pairing nor anything else before the download may show up in this
  // log.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].action, "forensic_export_download");
  EXPECT_EQ((*rows)[0].actor, "Lobby screen (paired tv " + tv.device.id + ")");
  EXPECT_EQ((*rows)[0].role, "ADMIN");
}

TEST(LanApi, PhonePairsAndReachesContentUntilRevoked) {
  LanFixture f;
  EXPECT_EQ(servedFingerprint(f.address), f.identity.fingerprint);

  // Sent without a credential: an app has to read the identity before it has paired.
  auto identity = f.call("GET", "/v1/identity");
  EXPECT_EQ(identity.status, 200);
  EXPECT_EQ(identity.body, "{\"desktopPairing\":\"2\",\"fingerprint\":\"" + f.identity.fingerprint + "\",\"name\":\"Korvel Vorn\"}");

  // A phone offer carries no name; the phone gives its own when it redeems the token, and the
  // blanks around it are trimmed.
  auto offer = f.routes.store->offer("phone", "");
  auto paired = f.call("POST", "/v1/pair/phone", "", pairBody(offer->token, "  My phone  "));
  ASSERT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(paired.headers.get("Content-Type"), "application/json");
  json::Value answer = parse(paired.body);
  std::string credential = answer["credential"].get<std::string>();
  std::string id = answer["device"]["id"].get<std::string>();
  EXPECT_EQ(answer["device"]["name"], "My phone");
  EXPECT_EQ(answer["device"]["role"], "phone");
  // Index 1 is the place right after the opening brace.
  EXPECT_EQ(paired.body.find("\"device\""), 1u);  // device first, then credential

  // The token was spent by the first pairing, so a second try finds no offer.
  EXPECT_EQ(f.call("POST", "/v1/pair/phone", "", pairBody(offer->token, "Again")).status, 404);
  EXPECT_EQ(f.call("GET", "/v1/session", credential).status, 204);
  auto cameras = f.call("GET", "/v1/content/api/cameras", credential);
  EXPECT_EQ(cameras.status, 200) << cameras.body;
  // The content routes act for the device, so audit rows name it, not "admin".
  auto me = f.call("GET", "/v1/content/api/rbac/me", credential);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(parse(me.body)["username"], "My phone (paired phone " + id + ")");
  EXPECT_EQ(parse(me.body)["role"], "ADMIN");
  auto list = f.call("GET", "/v1/devices", credential);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(parse(list.body).size(), 1u);

  // The phone removes itself. The answer to this call still comes through, but the same credential
  // is refused from the next call on.
  EXPECT_EQ(f.call("DELETE", "/v1/devices/" + id, credential).status, 204);
  auto after = f.call("GET", "/v1/session", credential);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, "Device authentication required\n");

  // The first credential is dead, so a second phone has to ask. Its own rights are in order, which
  // makes the 404 speak for the missing device alone.
  Redeemed other = f.pair("phone");
  auto again = f.call("DELETE", "/v1/devices/" + id, other.credential);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "404 page not found\n");
}

TEST(LanApi, OnlyTls13AndBoundedHeaders) {
  LanFixture f;
  std::string url = "https://" + f.address + "/v1/identity";
  auto ok = curl({"-k", "--tlsv1.3", url});
  EXPECT_EQ(ok.status, 200);
  // Capped at TLS 1.2, curl never gets past the handshake: it exits with an error and there is no
  // HTTP status to report, hence 0.
  auto old = curl({"-k", "--tlsv1.2", "--tls-max", "1.2", url});
  EXPECT_NE(old.exitCode, 0);
  EXPECT_EQ(old.status, 0);
  // The filler of 21000 bytes is well over the 16384 header bytes that LanServerOptions allows.
  auto big = curl({"-k", "-H", "X-Filler: " + std::string(21000, 'x'), url});
  EXPECT_EQ(big.status, 431);
}

TEST(LanApi, MalformedCredentialsAndBrowserRequestsAreRefused) {
  LanFixture f;
  Redeemed phone = f.pair("phone");
  // Changes only the last character. A 43-character base64url credential holds 258 bits for 32
  // bytes, so two bits are spare: B (1) in place of A (0) decodes to the same bytes with a spare
  // bit set. Any other ending becomes A.
  std::string nonCanonical = phone.credential.substr(0, 42) + (phone.credential[42] == 'A' ? "B" : "A");
  ASSERT_NE(nonCanonical, phone.credential);
  // Just one form is accepted: the word Bearer with a capital, one space and the whole credential.
  // A character too few or too many, a lower-case scheme, a second space and an unknown but
  // well-formed token each give 401.
  struct Case {
    std::string authorization;
    int status;
  } cases[] = {
      {"Bearer " + phone.credential, 204},
      {"Bearer " + phone.credential.substr(0, 42), 401},
      {"Bearer " + phone.credential + "A", 401},
      {"bearer " + phone.credential, 401},
      {"Bearer  " + phone.credential, 401},
      {"Bearer " + nonCanonical, 401},
      {"Bearer " + crypto::NewToken(), 401},
      {"", 401},
  };
  for (const Case& c : cases) {
    http::Headers h;
    if (!c.authorization.empty()) h.set("Authorization", c.authorization);
    // The credential argument stays empty so that call adds no Authorization header of its own;
    // the last case then really sends none.
    auto res = f.call("GET", "/v1/session", "", "", h);
    EXPECT_EQ(res.status, c.status) << c.authorization;
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
  }
  http::Headers browser;
  // Even the appliance's own origin is refused, and with a valid credential: the mere presence of
  // the header marks a browser. The answer is 403 and not 401, and still carries the headers that
  // forbid caching and content.
  browser.set("Origin", "https://" + f.address);
  auto fromBrowser = f.call("GET", "/v1/session", phone.credential, "", browser);
  EXPECT_EQ(fromBrowser.status, 403);
  EXPECT_EQ(fromBrowser.body, "Local native clients only\n");
  EXPECT_EQ(fromBrowser.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(fromBrowser.headers.get("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
}

TEST(LanApi, BadBodiesChangeNothing) {
  LanFixture f;
  auto offer = f.routes.store->offer("phone", "");
  std::string good = pairBody(offer->token, "Phone");
  // Each body differs from a good request in one respect. The first six fail as requests: wrong
  // content type, a charset parameter, a number as token, an array, cut-off JSON, and valid JSON
  // padded by 2048 bytes. The next four parse but hold a bad name or token. The last is well
  // formed but names no offer, so it alone gives 404.
  struct Case {
    std::string body;
    std::string contentType;
    int status;
    std::string answer;
  } cases[] = {
      {good, "text/plain", 400, "Invalid request\n"},
      {good, "application/json; charset=utf-8", 400, "Invalid request\n"},
      {"{\"token\": 5, \"name\": \"x\"}", "application/json", 400, "Invalid request\n"},
      {"[1,2]", "application/json", 400, "Invalid request\n"},
      {"{\"token\":", "application/json", 400, "Invalid request\n"},
      {good.substr(0, good.size() - 1) + ",\"pad\":\"" + std::string(2048, 'p') + "\"}", "application/json", 400,
       "Invalid request\n"},
      {pairBody(offer->token, ""), "application/json", 400, "Invalid pairing request\n"},
      {pairBody(offer->token, "a\nb"), "application/json", 400, "Invalid pairing request\n"},
      {pairBody(offer->token, std::string(101, 'n')), "application/json", 400, "Invalid pairing request\n"},
      {pairBody(offer->token.substr(0, 42), "Phone"), "application/json", 400, "Invalid pairing request\n"},
      {pairBody(crypto::NewToken(), "Phone"), "application/json", 404, "Pairing offer unavailable or awaiting approval\n"},
  };
  for (const Case& c : cases) {
    http::Headers h;
    h.set("Content-Type", c.contentType);
    auto res = f.call("POST", "/v1/pair/phone", "", c.body, h);
    // Shows only the start of the body, as the padded one would flood the log.
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(res.body, c.answer);
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
  }
  // No refused request may have registered a device or spent the offer, which is needed once more
  // below.
  EXPECT_TRUE(f.routes.store->devices()->empty());
  // Keys match without regard to case; the untouched offer still pairs, with a 100-byte name.
  auto res = f.call("POST", "/v1/pair/phone", "",
                    "{\"TOKEN\":\"" + offer->token + "\",\"Name\":\" " + std::string(100, 'n') + " \"}");
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST(LanApi, RolesAgainstRoutes) {
  LanFixture f;
  Redeemed phone = f.pair("phone"), desktop = f.pair("desktop"), tv = f.pair("tv", "TV");
  // Well formed but never offered. A phone gets past the role check and then finds nothing, hence
  // 404, while the other roles are stopped before the lookup with 403.
  std::string token = crypto::NewToken();
  std::string tokenBody = json::Object().always("token", token).text();
  // The three numbers are the statuses expected for a phone, a desktop and a TV, in the order in
  // which the loop below pairs them with credentials.
  struct Route {
    std::string method, path, body;
    int phone, desktop, tv;
  } table[] = {
      {"GET", "/v1/session", "", 204, 204, 204},
      {"GET", "/v1/content/api/cameras", "", 200, 200, 200},
      {"GET", "/v1/devices", "", 200, 403, 403},
      {"DELETE", "/v1/devices/NOSUCHDEVICE", "", 404, 403, 403},
      {"POST", "/v1/pair/tv/details", tokenBody, 404, 403, 403},
      {"POST", "/v1/pair/tv/approve", tokenBody, 404, 403, 403},
      {"POST", "/v1/pair/desktop/details", tokenBody, 404, 403, 403},
      {"POST", "/v1/pair/desktop/approve", tokenBody, 404, 403, 403},
      {"GET", "/v1/desktop/web/", "", 403, 200, 403},
  };
  for (const Route& r : table) {
    for (auto [credential, want] : {std::pair{phone.credential, r.phone}, {desktop.credential, r.desktop}, {tv.credential, r.tv}}) {
      auto res = f.call(r.method, r.path, credential, r.body);
      EXPECT_EQ(res.status, want) << r.method << " " << r.path << " as " << f.routes.store->authenticate(credential)->role;
      if (want == 403) EXPECT_EQ(res.body, "Device cannot perform this action\n");
    }
    // Without a credential each route of the table answers 401, so a stranger cannot tell which
    // role it would take.
    EXPECT_EQ(f.call(r.method, r.path, "", r.body).status, 401) << r.path;
  }
  // Routes of parts not mounted here, and unknown paths.
  EXPECT_EQ(f.call("GET", "/v1/manage/health/alerts", phone.credential).status, 404);
  EXPECT_EQ(f.call("GET", "/v1/nothing", phone.credential).status, 404);
  // Pairing takes no credential, so the wrong method is reported as such and not hidden behind a
  // 401.
  EXPECT_EQ(f.call("GET", "/v1/pair/phone").status, 405);
}

TEST(LanApi, UncleanPathsNeverReachAnotherMount) {
  LanFixture f;
  Redeemed tv = f.pair("tv", "TV");
  // A TV may read content but not the device list. If the dots were resolved after the mount had
  // been chosen, the content mount could lead to the list. The plain and the percent-encoded form
  // are both tried, and the word role in the body would betray a leaked list.
  auto res = f.call("GET", "/v1/content/../devices", tv.credential);
  EXPECT_NE(res.status, 200);
  EXPECT_EQ(res.body.find("\"role\""), std::string::npos);
  auto escaped = f.call("GET", "/v1/content/%2e%2e/devices", tv.credential);
  EXPECT_NE(escaped.status, 200);
  EXPECT_EQ(escaped.body.find("\"role\""), std::string::npos);
  EXPECT_EQ(escaped.headers.get("Cache-Control"), "no-store");
}

TEST(LanApi, DesktopBridgeCarriesTheDashboardsOwnPolicy) {
  LanFixture f;
  Redeemed desktop = f.pair("desktop");
  auto page = f.call("GET", "/v1/desktop/web/", desktop.credential);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Vorn OS"), std::string::npos);
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  // The strict policy of the API would keep the page from loading its scripts and styles, so it
  // must not be laid over the dashboard's.
  EXPECT_EQ(page.headers.get("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
}

TEST(LanApi, TvFlowEndToEnd) {
  LanFixture f;
  Redeemed phone = f.pair("phone");
  // The TV has no credential yet and asks with its name alone; the name is trimmed as it is for a
  // phone.
  auto request = f.call("POST", "/v1/pair/tv", "", "{\"name\":\" Living room \"}");
  ASSERT_EQ(request.status, 200) << request.body;
  json::Value offer = parse(request.body);
  EXPECT_EQ(offer["endpoint"], "https://" + f.address);
  EXPECT_EQ(offer["fingerprint"], f.identity.fingerprint);
  EXPECT_EQ(offer["expiresIn"], 120);
  // The two secrets go separate ways: the token is shown to the phone, which approves with it, and
  // the exchange secret stays with the TV, which collects its credential with it.
  std::string token = offer["token"].get<std::string>(), exchange = offer["exchange"].get<std::string>();
  std::string tokenBody = json::Object().always("token", token).text();
  std::string exchangeBody = json::Object().always("token", exchange).text();

  // Polling too early gives the same 404 as an unknown offer, but must not use up the exchange
  // secret, which has to work after the approval.
  auto waiting = f.call("POST", "/v1/pair/tv/exchange", "", exchangeBody);
  EXPECT_EQ(waiting.status, 404);
  EXPECT_EQ(waiting.body, "Pairing offer unavailable or awaiting approval\n");
  auto details = f.call("POST", "/v1/pair/tv/details", phone.credential, tokenBody);
  EXPECT_EQ(details.status, 200);
  EXPECT_EQ(details.body, "{\"name\":\"Living room\"}");
  EXPECT_EQ(f.call("POST", "/v1/pair/tv/approve", phone.credential, tokenBody).status, 204);
  // Approval works once; after it the token shows no details either, and only the exchange secret
  // is still good.
  EXPECT_EQ(f.call("POST", "/v1/pair/tv/approve", phone.credential, tokenBody).status, 404);
  EXPECT_EQ(f.call("POST", "/v1/pair/tv/details", phone.credential, tokenBody).status, 404);
  auto redeemed = f.call("POST", "/v1/pair/tv/exchange", "", exchangeBody);
  ASSERT_EQ(redeemed.status, 200);
  json::Value device = parse(redeemed.body);
  EXPECT_EQ(device["device"]["name"], "Living room");
  EXPECT_EQ(device["device"]["role"], "tv");
  // The exchange secret too is spent by its first success.
  EXPECT_EQ(f.call("POST", "/v1/pair/tv/exchange", "", exchangeBody).status, 404);
  EXPECT_EQ(f.call("GET", "/v1/content/api/cameras", device["credential"].get<std::string>()).status, 200);
}

TEST(LanApi, DesktopRequestWaitsThenExpires) {
  LanFixture f;
  auto request = f.call("POST", "/v1/pair/desktop/request", "", "{\"name\":\"Office PC\"}");
  ASSERT_EQ(request.status, 200);
  std::string exchangeBody = json::Object().always("token", parse(request.body)["exchange"].get<std::string>()).text();
  // Unlike the TV route, which answers 404 here, this one tells a waiting desktop apart from a
  // lost offer with 409.
  auto waiting = f.call("POST", "/v1/pair/desktop/exchange", "", exchangeBody);
  EXPECT_EQ(waiting.status, 409);
  EXPECT_EQ(waiting.body, "Waiting for phone approval\n");
  // The store reads this clock, so the offer ages without a real wait. At exactly its lifetime it
  // is already gone.
  f.now += OfferLifetimeSeconds;
  EXPECT_EQ(f.call("POST", "/v1/pair/desktop/exchange", "", exchangeBody).status, 404);
  EXPECT_EQ(f.call("POST", "/v1/pair/desktop/request", "", "{\"name\":\"\"}").body, "Invalid device name\n");
}

TEST(LanApi, SixtyFifthTvOfferIsRefused) {
  LanFixture f;
  // Fills the quota through the store, which is quicker than HTTP; the request after it is one too
  // many.
  for (int i = 0; i < OffersPerRole; ++i) ASSERT_TRUE(f.routes.store->offer("tv", "TV").ok());
  auto res = f.call("POST", "/v1/pair/tv", "", "{\"name\":\"TV\"}");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "Pairing unavailable\n");
}

TEST(LanApi, GuardLooksAtThePeerAddressFirst) {
  LanFixture f;
  Redeemed phone = f.pair("phone");
  // Calls the handler without a server, so that the test can set the remote address and the TLS
  // flag itself. The empty registrars leave the session route in place.
  http::Handler lan = Peer(f.routes, {}, {});
  // The credential is valid in each case, so a 403 comes from the address or the missing TLS.
  // 172.32 lies just past the private range, which ends at 172.31. Link-local and unique local
  // addresses pass, also with a zone or as IPv4 mapped into IPv6, and an address that cannot be
  // parsed is refused.
  struct Case {
    std::string remote;
    bool tls;
    int status;
  } cases[] = {
      {"203.0.113.9:5000", true, 403}, {"8.8.8.8:443", true, 403},        {"[2001:db8::1]:5000", true, 403},
      {"172.32.0.1:5000", true, 403},  {"192.168.1.30:5000", false, 403}, {"169.254.10.1:5000", true, 204},
      {"[fe80::1%eth0]:5000", true, 204}, {"[fd00::5]:5000", true, 204},   {"[::ffff:10.1.2.3]:5000", true, 204},
      {"garbage", true, 403},
  };
  for (const Case& c : cases) {
    http::Request r("GET", "/v1/session");
    r.setRemoteAddr(c.remote);
    r.setTls(c.tls);
    r.headers().set("Authorization", "Bearer " + phone.credential);
    vorn::testing::RecordingWriter w;
    lan(w, r);
    EXPECT_EQ(w.status(), c.status) << c.remote;
    if (c.status == 403) EXPECT_EQ(w.body, "Local native clients only\n");
  }
}

// "OPTIONS *" names no route, yet it too passes the guard first.
TEST(LanApi, OptionsStarIsGuardedToo) {
  LanFixture f;
  http::Handler lan = Peer(f.routes, {}, {});
  for (const auto& [remote, origin, status] : {std::tuple{"203.0.113.9:5000", "", 403}, std::tuple{"192.168.1.30:5000", "http://evil.example", 403},
                                               std::tuple{"192.168.1.30:5000", "", 200}}) {
    http::Request r("OPTIONS", "*");
    r.setRemoteAddr(remote);
    r.setTls(true);
    // Tests for a non-empty C string: a request from a native client has no Origin header at all,
    // rather than an empty one.
    if (*origin) r.headers().set("Origin", origin);
    vorn::testing::RecordingWriter w;
    lan(w, r);
    EXPECT_EQ(w.status(), status) << remote << " " << origin;
  }
}

TEST(RemoteApi, ReadOnlyAndNarrow) {
  LanFixture f;
  Redeemed phone = f.pair("phone");
  // The final argument of call picks the remote listener; the credential from the LAN pairing
  // holds there as well.
  EXPECT_EQ(f.call("GET", "/v1/session", phone.credential, "", {}, true).status, 204);
  EXPECT_EQ(f.call("GET", "/v1/content/api/cameras", phone.credential, "", {}, true).status, 200);
  // A phone may view from afar but not post, even under the content mount that it can read.
  auto post = f.call("POST", "/v1/content/api/cameras/x/webrtc", phone.credential, "{}", {}, true);
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body, "Viewing only\n");
  // On the LAN this phone would get its list; here the route does not exist.
  EXPECT_EQ(f.call("GET", "/v1/devices", phone.credential, "", {}, true).status, 404);
  EXPECT_EQ(f.call("GET", "/v1/session", "", "", {}, true).status, 401);
  http::Headers browser;
  browser.set("Origin", "https://example.test");
  EXPECT_EQ(f.call("GET", "/v1/session", phone.credential, "", browser, true).status, 403);
}

}  // namespace
}  // namespace vorn::pairing
