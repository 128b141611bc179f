#include "backend/cloud/cloud_alerts.hpp"

#include <gtest/gtest.h>

#include "backend/cloud/alert_fixture.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "support/temp_root.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

using namespace alert_testing;
using vorn::testing::CloudStandIn;
using vorn::testing::TempRoot;

const std::string Token = "device-token-" + std::string(30, 't');
const std::string PushPath = "/api/v1/vorn-cloud/push";
const std::string DefaultPush = "https://cloud.korvelvorn.com" + PushPath;

// The rule's id and the event's name differ on purpose, so a test can tell which one lands in the
// payload. The time carries a +01:00 offset so that the conversion to UTC shows.
guardEvent incident() {
  guardEvent e;
  e.id = "INCIDENTAAAAAAAAAAAAAAAAAA";
  e.rule = "RULEAAAAAAAAAAAAAAAAAAAAAA";
  e.camera = "front";
  e.name = "Driveway";
  e.at = *timefmt::ParseRFC3339("2026-03-01T09:15:00+01:00");
  e.kind = "object";
  e.label = "person";
  e.plate = "AB 123";
  e.faceLabel = "";
  return e;
}

TEST(SealedPayload, OpensWithTheTokensDigestAndNothingElse) {
  const std::string picture = crypto::RandomBytes(1000);
  auto sealed = encryptPayloadAESGCM(Token, picture);
  ASSERT_TRUE(sealed) << sealed.error().text();
  // 4 bytes of magic, 12 of nonce, 1000 of ciphertext and 16 of tag make 1032.
  EXPECT_EQ(sealed->size(), 1032u);
  EXPECT_EQ(sealed->substr(0, 4), "KRV1");
  EXPECT_EQ(openSealed(Token, *sealed), picture);
  // Any changed byte, the magic and the nonce included, fails to open.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string changed = *sealed;
    // Flipping one bit guarantees a different byte at every position, which writing a fixed value
    // would not.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(openSealed(Token, changed, false)) << "byte " << i;
  }
  // Two seals of the same picture differ (fresh nonces).
  EXPECT_NE(*encryptPayloadAESGCM(Token, picture), *sealed);
  // An empty picture still seals to the 32 bytes of magic, nonce and tag.
  EXPECT_EQ(encryptPayloadAESGCM(Token, "")->size(), 32u);
}

TEST(SealedPayload, TheSecretIsUsedExactlyAsGiven) {
  // White space around the secret is part of the key: the padded secret opens the payload and the
  // bare token does not. Trimming on one side only would make payloads unreadable.
  auto sealed = encryptPayloadAESGCM("  " + Token + " ", "picture");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(openSealed("  " + Token + " ", *sealed), "picture");
  EXPECT_FALSE(openSealed(Token, *sealed));
  // A secret of nothing but white space counts as missing, although spaces around a real one are
  // kept.
  for (const char* blank : {"", " ", "\t\n "}) {
    auto refused = encryptPayloadAESGCM(blank, "picture");
    ASSERT_FALSE(refused) << "'" << blank << "'";
    EXPECT_EQ(refused.error().text(), "missing encryption secret");
  }
}

TEST(WebhookList, ReadsOnlyAnArrayOfTexts) {
  const struct {
    const char* text;
    std::vector<std::string> urls;
  } cases[] = {
      {R"(["https://a.example/h","http://127.0.0.1:9/x"])", {"https://a.example/h", "http://127.0.0.1:9/x"}},
      {" [ ] ", {}},
      {R"(["https://a.example/h", 5])", {}},
      {R"({"url":"https://a.example/h"})", {}},
      {R"("https://a.example/h")", {}},
      {R"(["https://a.example/h")", {}},
      {"", {}},
  };
  // The list is taken whole or not at all: one number after a good address empties the result, as
  // does text that is cut short.
  for (const auto& c : cases) EXPECT_EQ(readWebhookURLs(c.text), c.urls) << c.text;

  TempRoot root;
  const std::string dir = root.dir().string();
  EXPECT_TRUE(loadWebhookURLs(dir).empty()) << "no file";
  root.write("/webhooks.json", R"(["https://a.example/h"])");
  EXPECT_EQ(loadWebhookURLs(dir), std::vector<std::string>{"https://a.example/h"});
}

TEST(AlertTargets, SchemeRule) {
  const struct {
    const char* target;
    bool allowed;
  } cases[] = {
      {"https://hooks.example.com/guard", true},
      {"http://127.0.0.1:8080/hook", true},
      {"http://127.0.0.1/hook", true},
      {"http://127.0.0.10:8080/hook", false},
      {"http://127.0.0.1.x:8080/hook", false},
      {"http://127.0.0.1@hooks.example.com/hook", false},
      {"http://localhost:8080/hook", false},
      {"http://hooks.example.com/hook", false},
      {"ftp://127.0.0.1/hook", false},
      {"HTTPS://hooks.example.com/guard", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(alertTargetAllowed(c.target), c.allowed) << c.target;
}

TEST(AlertPayload, KeysInOrderAndTheTimeInUTC) {
  // Keys come out in alphabetical order, "rule" carries the event's name and not its rule id, and
  // 09:15 at +01:00 becomes 08:15 UTC.
  EXPECT_EQ(json::Encode(guardAlertPayload(incident(), "")),
            R"({"at":"2026-03-01T08:15:00Z","camera":"front","encrypted":false,"encryptedThumbnail":"",)"
            R"("eventId":"INCIDENTAAAAAAAAAAAAAAAAAA","faceLabel":"","kind":"object","label":"person","plate":"AB 123",)"
            R"("rule":"Driveway"})");
}

// `state` is initialised from `root`, so it has to stay declared after it.
struct AlertDispatch : ::testing::Test {
  CloudStandIn cloud;
  TempRoot root;
  Receiver hook;
  Receiver skipped;  // every target the scheme rule refuses would have reached it
  std::string state = root.dir().string();

  void webhooks(const std::vector<std::string>& urls) { root.write("/webhooks.json", json::Encode(json::ToValue(urls))); }
  void send(const cloudservice::Settings& s, const std::string& secret, const std::string& thumbnail) {
    // Each send builds its own service, so a changed setting such as the push address applies from
    // the next call.
    cloudservice::Service service(s);
    dispatchGuardAlertPushAndWebhooks({&service, state}, tasks::Context().withTimeout(std::chrono::seconds(60)), secret,
                                      incident(), thumbnail);
  }
  // Filters by path alone, so a webhook entry equal to the push address is counted here as well.
  std::vector<CloudStandIn::Call> pushes() const {
    std::vector<CloudStandIn::Call> out;
    for (const auto& c : cloud.calls())
      if (c.path == PushPath) out.push_back(c);
    return out;
  }
};

TEST_F(AlertDispatch, PushGetsTheTokenWebhooksGetTheSamePayloadWithout) {
  // The suffix keeps its colon and can be appended straight to a host.
  const std::string port = hook.address().substr(hook.address().rfind(':'));
  // Of six entries, one is the local receiver, two repeat the push address and three break the
  // scheme rule. Repeats are not merged, hence three pushes and one webhook call.
  webhooks({hook.url("/hook"), DefaultPush, "http://127.0.0.10" + port + "/x", "http://127.0.0.1.x" + port + "/x",
            "ftp://127.0.0.1" + port + "/x", DefaultPush});
  const std::string thumbnail = crypto::RandomBytes(1000);
  send(makerHostsOnly(cloud), Token, thumbnail);

  auto p = pushes();
  ASSERT_EQ(p.size(), 3u) << "the push address, then each webhook entry equal to it";
  for (const auto& c : p) EXPECT_EQ(c.authorization, "Bearer " + Token);
  auto h = hook.calls();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].method, "POST");
  EXPECT_EQ(h[0].path, "/hook");
  EXPECT_EQ(h[0].authorization, "");
  EXPECT_EQ(h[0].contentType, "application/json");
  // Both sides get the same bytes; only the Authorization header differs.
  EXPECT_EQ(h[0].body, p[0].body);

  auto payload = json::Parse(h[0].body);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["encrypted"], true);
  EXPECT_FALSE(payload->contains("thumbnail"));
  EXPECT_FALSE(payload->contains("photo"));
  auto sealed = crypto::Base64Decode((*payload)["encryptedThumbnail"].get<std::string>());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(openSealed(Token, *sealed), thumbnail);
  EXPECT_EQ(h[0].body.find(crypto::Base64Encode(thumbnail)), std::string::npos) << "never in the clear";
}

TEST_F(AlertDispatch, WithoutPictureOrSecret) {
  webhooks({hook.url("/hook")});
  send(makerHostsOnly(cloud), Token, "");
  send(makerHostsOnly(cloud), "", "picture");
  auto p = pushes();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].authorization, "Bearer " + Token);
  EXPECT_EQ(p[1].authorization, "") << "a blank secret sends no credential";
  // With either the picture or the secret missing, the alert still goes out, but without any image
  // data.
  for (const auto& c : hook.calls()) {
    auto payload = json::Parse(c.body);
    EXPECT_EQ((*payload)["encrypted"], false);
    EXPECT_EQ((*payload)["encryptedThumbnail"], "");
  }
  // Checked apart from the loop, which would pass without a single call.
  EXPECT_EQ(hook.calls().size(), 2u);
}

TEST_F(AlertDispatch, PushAddressSetting) {
  webhooks({hook.url("/hook")});
  // Plain http to another host: no push at all, the webhooks still go.
  cloudservice::Settings s = makerHostsOnly(cloud);
  s.pushURL = "http://push.example.com/guard";
  send(s, Token, "picture");
  EXPECT_TRUE(pushes().empty());
  EXPECT_EQ(hook.calls().size(), 1u);

  // A local push address, written with white space around it, is used trimmed and gets
  // the token; the same receiver listed as a webhook gets it too, being the push address.
  Receiver push;
  s.pushURL = "  " + push.url("/push") + "\n";
  webhooks({hook.url("/hook"), push.url("/push")});
  send(s, Token, "picture");
  auto got = push.calls();
  // One call is the push itself, the other the webhook entry with the same address.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& c : got) EXPECT_EQ(c.authorization, "Bearer " + Token);
  // The count runs on from the first send: one call then, one now.
  EXPECT_EQ(hook.calls().size(), 2u);
  EXPECT_EQ(hook.calls().back().authorization, "");
}

}  // namespace
}  // namespace vorn::backend
