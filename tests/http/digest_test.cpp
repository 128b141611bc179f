/*
 * Tests Digest and Basic login at two levels. The DigestLogin tests run the real client against a
 * fake device on a loopback server, which challenges a bare request, recomputes the expected
 * response with OpenSSL and counts what it saw; the counters then show how many requests went out
 * and with what. The remaining tests call the parsing and header-building functions directly, with
 * fixed inputs and no network.
 */
#include "http/client_test_server.hpp"  // first: it settles how Asio is compiled
#include "http/digest.hpp"

#include <gtest/gtest.h>

#include "support/digest_fields.hpp"
#include <openssl/evp.h>

#include <atomic>
#include <map>

#include "http/client.hpp"

namespace vorn::http {
namespace {

namespace beast = boost::beast;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackServer;
using testing::makeResponse;
using testing::plainHttp;

// Returns lower-case hex, two digits per byte, high half first: byte 0x4f gives "4f". EVP_Digest
// sets n to the digest length, so MD5 yields 32 characters and SHA-256 yields 64.
std::string hexDigest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += {digits[out[i] >> 4], digits[out[i] & 15]};
  return hex;
}

// A device that asks for Digest and checks the answer as RFC 7616 says.
struct DigestDevice {
  std::string algorithm;  // as announced; "" announces none (MD5)
  // The colon in the password is deliberate input for the hash: the first part becomes "admin:cam
  // realm:s3cret:pw", and the client must not cut the password at its colon.
  std::string user = "admin", password = "s3cret:pw";
  bool basicOnly = false;
  // Requests without credentials, with a correct answer and with a wrong answer. Each request
  // raises exactly one of the three. They are atomic because the device runs on the server's
  // connection threads.
  std::atomic<int> bare{0}, authorized{0}, refused{0};
  std::string lastBody, bareBody;
  // Guards the two recorded bodies, which connection threads write.
  std::mutex mu;

  // A bare request gets a challenge; one with an Authorization header is checked field by field
  // and gets either the welcome or a new challenge.
  HttpResponse operator()(const HttpRequest& req) {
    std::string auth(req[beast::http::field::authorization]);
    if (auth.empty()) {
      ++bare;
      std::lock_guard lock(mu);
      bareBody = req.body();
      // The lock is still held here, so challenge() must not take mu: a std::mutex locked twice by
      // one thread is undefined behaviour and usually hangs.
      return challenge();
    }
    auto p = testing::DigestFields(auth);
    // Only the exact name "SHA-256" selects SHA-256; the empty name and "MD5" both use MD5.
    const EVP_MD* md = algorithm == "SHA-256" ? EVP_sha256() : EVP_md5();
    std::string ha1 = hexDigest(md, user + ":cam realm:" + password);
    std::string ha2 = hexDigest(md, std::string(req.method_string()) + ":" + std::string(req.target()));
    // The count, client nonce and qop come from the client's own header, since the client chooses
    // them; the nonce is the device's fixed one. The comparison below then ties the hash to the
    // fields sent.
    std::string expected =
        hexDigest(md, ha1 + ":" + "n0nce" + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
    // The uri must equal the whole request target, query included, and nc must be written with
    // eight digits.
    bool ok = p["username"] == user && p["realm"] == "cam realm" && p["nonce"] == "n0nce" &&
              p["uri"] == std::string(req.target()) && p["qop"] == "auth" && p["nc"].size() == 8 &&
              !p["cnonce"].empty() && p["opaque"] == "0paque" && p["response"] == expected;
    if (!ok) {
      ++refused;
      return challenge();
    }
    ++authorized;
    std::lock_guard lock(mu);
    lastBody = req.body();
    return makeResponse(200, "welcome");
  }

  HttpResponse challenge() {
    auto res = makeResponse(401, "login please");
    if (basicOnly) {
      res.set(beast::http::field::www_authenticate, "Basic realm=\"cam realm\"");
      return res;
    }
    std::string v = "Digest qop=\"auth\", realm=\"cam realm\", nonce=\"n0nce\", opaque=\"0paque\", stale=\"FALSE\"";
    // The name goes out unquoted, while the other parameters are quoted, so the client has to read
    // both forms.
    if (!algorithm.empty()) v += ", algorithm=" + algorithm;
    res.set(beast::http::field::www_authenticate, v);
    return res;
  }
};

// The handler keeps a reference, as the device holds atomics and a mutex and cannot be copied.
// Declare the device before the server: the server is then destroyed first and joins its threads
// while the device still exists.
LoopbackServer::OnSocket serve(DigestDevice& d) {
  return plainHttp([&d](const HttpRequest& r) { return d(r); });
}

ClientOptions withLogin(std::string user, std::string password) {
  ClientOptions o;
  o.digest = Credentials{std::move(user), std::move(password)};
  return o;
}

TEST(DigestLogin, AnswersTheChallengeOnceWithEachAlgorithm) {
  for (std::string alg : {"", "MD5", "SHA-256"}) {
    SCOPED_TRACE("algorithm '" + alg + "'");
    DigestDevice device;
    device.algorithm = alg;
    LoopbackServer server(serve(device));
    // The query string is part of the test: the device refuses an answer whose uri leaves out
    // "?x=1".
    auto res = Client(withLogin("admin", "s3cret:pw")).get(tasks::Context(), server.url("http", "/ISAPI/System/Video/inputs/channels?x=1"));
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "welcome");
    // The first request goes out without credentials.
    EXPECT_EQ(device.bare, 1);
    EXPECT_EQ(device.authorized, 1);
    EXPECT_EQ(device.refused, 0);
  }
}

// Credentials are configured but the server never challenges, so the client must not probe first
// or hold the body back: the single request already carries it whole.
TEST(DigestLogin, ADeviceWithoutLoginGetsOneRequest) {
  std::atomic<int> requests{0};
  LoopbackServer server(plainHttp([&](const HttpRequest& req) {
    ++requests;
    return makeResponse(200, "got " + req.body());
  }));
  ClientRequest r;
  r.method = "POST";
  r.url = server.url("http", "/onvif/device_service");
  r.body = RequestBody::bytes("<SystemReboot/>");
  auto res = Client(withLogin("admin", "pw")).send(tasks::Context(), r);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, "got <SystemReboot/>");
  EXPECT_EQ(requests, 1);
}

TEST(DigestLogin, SinkSeesOnlyTheFinalAnswer) {
  DigestDevice device;
  LoopbackServer server(serve(device));
  std::string seen;
  ClientRequest r;
  r.url = server.url("http", "/");
  auto res = Client(withLogin("admin", "s3cret:pw")).send(tasks::Context(), r, [&](std::string_view chunk) {
    seen += chunk;
    return Status();
  });
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  // The 401 body "login please" must not reach the sink, or it would stand before "welcome" here.
  EXPECT_EQ(seen, "welcome");
}

// The client answers the challenge once, gets a second 401 and hands that back as a normal
// response. A refused count of 1 shows that it does not keep retrying.
TEST(DigestLogin, WrongPasswordIsAnAnswerNotAnError) {
  DigestDevice device;
  LoopbackServer server(serve(device));
  auto res = Client(withLogin("admin", "wrong")).get(tasks::Context(), server.url("http", "/"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "login please");
  EXPECT_EQ(device.refused, 1);
}

TEST(DigestLogin, NeverSendsThePasswordToABasicChallenge) {
  DigestDevice device;
  device.basicOnly = true;
  LoopbackServer server(serve(device));
  auto res = Client(withLogin("admin", "s3cret:pw")).get(tasks::Context(), server.url("http", "/"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 401);
  // Checked before the second send below, which raises this count to 2.
  EXPECT_EQ(device.bare, 1);
  // Both counters need an Authorization header to move, so zero means that no credentials of
  // either scheme were sent.
  EXPECT_EQ(device.refused + device.authorized, 0);

  // An unanswered challenge's body still reaches a sink.
  std::string seen;
  ClientRequest r;
  r.url = server.url("http", "/");
  auto sunk = Client(withLogin("admin", "s3cret:pw")).send(tasks::Context(), r, [&](std::string_view chunk) {
    seen += chunk;
    return Status();
  });
  ASSERT_TRUE(sunk.ok()) << sunk.error().text();
  EXPECT_EQ(sunk->status, 401);
  EXPECT_EQ(seen, "login please");
  EXPECT_TRUE(sunk->body.empty());
}

TEST(DigestLogin, SendsTheBodyAgainAfterTheChallenge) {
  // Reads forward only and returns 0 once pos reaches the end, so a used reader cannot supply the
  // body a second time.
  struct Reader : RequestBodyReader {
    std::string data;
    std::size_t pos = 0;
    Result<std::size_t> read(char* buf, std::size_t n) override {
      n = std::min(n, data.size() - pos);
      std::memcpy(buf, data.data() + pos, n);
      pos += n;
      return n;
    }
  };
  const std::string firmware(300000, 'f');
  int opened = 0;
  RequestBody streamed = RequestBody::stream(
      [&]() -> Result<std::unique_ptr<RequestBodyReader>> {
        // Each call builds a new reader at position 0; the count shows how often the client asked
        // for one.
        ++opened;
        auto r = std::make_unique<Reader>();
        r->data = firmware;
        return std::unique_ptr<RequestBodyReader>(std::move(r));
      },
      firmware.size());
  for (const RequestBody& body : {RequestBody::bytes("<s:Envelope/>"), streamed}) {
    DigestDevice device;
    LoopbackServer server(serve(device));
    ClientRequest r;
    r.method = "POST";
    r.url = server.url("http", "/onvif/device_service");
    r.headers.add("Content-Type", "application/soap+xml; charset=utf-8");
    r.body = body;
    auto res = Client(withLogin("admin", "s3cret:pw")).send(tasks::Context(), r);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(device.authorized, 1);
    // The same request twice: whole both times, credentials the second time.
    EXPECT_EQ(device.bareBody, body.isStream() ? firmware : body.data());
    EXPECT_EQ(device.lastBody, body.isStream() ? firmware : body.data());
  }
  // Only the streamed body uses the factory: once for the bare request and once for the one with
  // credentials.
  EXPECT_EQ(opened, 2);
}

// Published examples: RFC 2617 section 3.5 and RFC 7616 section 3.9.1.
TEST(DigestAuthorization, MatchesThePublishedExamples) {
  DigestChallenge old;
  old.realm = "testrealm@host.com";
  old.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  old.opaque = "5ccc069c403ebaf9f0171e9517f40e41";
  old.qop = {"auth", "auth-int"};
  // A fixed client nonce makes the response reproducible, and the count 1 is written as
  // nc=00000001. Of the two offered qop values, the answer must pick auth.
  DigestInput in{"GET", "/dir/index.html", "Mufasa", "Circle Of Life", 1, "0a4f113b"};
  auto v = DigestAuthorization(old, in);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v,
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", response=\"6629fae49393a05397450978507c4ef1\", "
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001, cnonce=\"0a4f113b\"");

  DigestChallenge modern;
  modern.realm = "http-auth@example.org";
  modern.nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  modern.opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
  modern.qop = {"auth", "auth-int"};
  // The password has a lower-case "of" here, unlike "Circle Of Life" above. Making the two alike
  // would change the hash and break an example.
  DigestInput in2{"GET", "/dir/index.html", "Mufasa", "Circle of Life", 1,
                  "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"};
  for (auto [alg, response] : {std::pair{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
                               std::pair{"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}}) {
    modern.algorithm = alg;
    auto got = DigestAuthorization(modern, in2);
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->find(std::string("response=\"") + response + "\""), std::string::npos) << *got;
    EXPECT_NE(got->find(std::string("algorithm=") + alg), std::string::npos) << *got;
  }
}

TEST(DigestAuthorization, ParsesChallengesAndRefusesWhatItCannotAnswer) {
  // Parsing and answering are separate outcomes: a challenge without a nonce parses but cannot be
  // answered, while another scheme does not parse at all. mustContain is looked for only when
  // there is an answer.
  struct Case {
    std::string challenge;
    bool parses;
    bool answerable;
    std::string mustContain;
  };
  std::vector<Case> cases = {
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", true, true, "qop=auth, nc=00000001"},
      {"digest realm=\"a \\\"quoted\\\" realm\",nonce=n1,qop=\"auth-int, auth\"", true, true,
       "realm=\"a \\\"quoted\\\" realm\""},
      // Without qop the older form has no nonce count.
      {"Digest realm=\"r\", nonce=\"n\"", true, true, "uri=\"/s\", response="},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess, qop=auth", true, true, "algorithm=MD5-sess"},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256-sess, qop=auth", true, true, "algorithm=SHA-256-sess"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", true, false, ""},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", true, false, ""},
      {"Digest realm=\"r\"", true, false, ""},
      {"Basic realm=\"r\"", false, false, ""},
      {"Digest", false, false, ""},
      {"Digest realm=\"unterminated", false, false, ""},
      {"Digestrealm=\"r\", nonce=\"n\"", false, false, ""},
      // A line break in a value would end our answer's header line: refused, escaped or not.
      {"Digest realm=\"r\r\nAuthorization: Basic YTpi\", nonce=\"n\"", false, false, ""},
      {"Digest realm=\"r\", nonce=\"n\\\n\"", false, false, ""},
      {"Digest realm=\"r\x7f\", nonce=\"n\"", false, false, ""},
      {"Digest realm=\"tab\there\", nonce=\"n\"", true, true, "realm=\"tab\there\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    auto ch = ParseDigestChallenge(c.challenge);
    ASSERT_EQ(ch.has_value(), c.parses);
    if (!ch) continue;
    // The client nonce is left empty, so the expected texts avoid the response and cnonce values.
    auto v = DigestAuthorization(*ch, DigestInput{"DESCRIBE", "/s", "u", "p", 1, ""});
    ASSERT_EQ(v.has_value(), c.answerable);
    if (v) {
      EXPECT_NE(v->find(c.mustContain), std::string::npos) << *v;
    }
  }
  // The table can only show that a text is present, so the missing count is checked here. The same
  // challenge is answerable in the table, which makes the dereferences valid.
  auto nonqop = DigestAuthorization(*ParseDigestChallenge("Digest realm=\"r\", nonce=\"n\""), DigestInput{"DESCRIBE", "/s", "u", "p", 1, ""});
  EXPECT_EQ(nonqop->find("nc="), std::string::npos);
}

// Both answers use the same challenge and input, and the empty client nonce asks for a generated
// one, here 16 characters long.
TEST(DigestAuthorization, FreshClientNonceEachTime) {
  auto ch = *ParseDigestChallenge("Digest realm=\"r\", nonce=\"n\", qop=auth");
  auto a = *DigestAuthorization(ch, DigestInput{"GET", "/", "u", "p", 1, ""});
  auto b = *DigestAuthorization(ch, DigestInput{"GET", "/", "u", "p", 1, ""});
  EXPECT_NE(testing::DigestFields(a)["cnonce"], testing::DigestFields(b)["cnonce"]);
  EXPECT_EQ(testing::DigestFields(a)["cnonce"].size(), 16u);
}

TEST(BasicAuthorization, EncodesUserAndPassword) {
  EXPECT_EQ(BasicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // The colon between user and password stays even when both are empty: "Og==" is the Base64 form
  // of ":".
  EXPECT_EQ(BasicAuthorization("", ""), "Basic Og==");
}

}  // namespace
}  // namespace vorn::http
