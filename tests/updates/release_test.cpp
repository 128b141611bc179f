// Feeds, the public key, envelopes and the signing tool, with keys openssl makes and
// releases signed by the real update-sign.
#include "updates/release.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "process/command.hpp"
#include "support/temp_root.hpp"
#include "updates/sign.hpp"
#include "updates/signing_keys.hpp"

namespace vorn::updates {
namespace {

using testing::SigningKey;

TEST(UpdateFeeds, ListRules) {
  const std::string ok = R"({"manifest":"https://r.example/b/m.json","component":"backend","channel":"stable"})";
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"[" + ok + "]", nullptr},
      {"[]", "configure one to five update feeds"},
      {"null", "configure one to five update feeds"},
      {"[" + ok + "] x", "configure one to five update feeds"},
      {R"([{"manifest":"https://a/m","component":"os","channel":"stable","extra":1}])", "configure one to five update feeds"},
      {R"([{"manifest":"https://a/m","component":"os","channel":"stable"},{"manifest":"https://a/m","component":"tv","channel":"stable"},
           {"manifest":"https://a/m","component":"nvr","channel":"stable"},{"manifest":"https://a/m","component":"backend","channel":"stable"},
           {"manifest":"https://a/m","component":"dashboard","channel":"stable"},{"manifest":"https://a/m","component":"os","channel":"beta"}])",
       "configure one to five update feeds"},
      {R"([{"manifest":"https://a/m","component":"fridge","channel":"stable"}])", "invalid update component"},
      {"[" + ok + R"(,{"manifest":"https://a/m","component":"backend","channel":"beta"}])",
       "duplicate component or invalid channel"},
      {R"([{"manifest":"https://a/m","component":"os","channel":"nightly"}])", "duplicate component or invalid channel"},
      {R"([{"manifest":"https://a/m","component":"os","channel":"stable","autoInstall":true}])",
       "automatic installation is supported for backend releases only"},
      {R"([{"manifest":"https://a/m?x=1","component":"os","channel":"stable"}])",
       "update feed requires an HTTPS manifest URL without credentials or query parameters"},
      {R"([{"manifest":"http://a/m","component":"os","channel":"stable"}])",
       "update feed requires an HTTPS manifest URL without credentials or query parameters"},
      {R"([{"manifest":"https://u:p@a/m","component":"os","channel":"stable"}])",
       "update feed requires an HTTPS manifest URL without credentials or query parameters"},
      {R"([{"manifest":"https://a/m#f","component":"os","channel":"stable"}])",
       "update feed requires an HTTPS manifest URL without credentials or query parameters"},
  };
  for (const auto& c : cases) {
    auto feeds = parseUpdateFeeds(c.text);
    if (!c.error) {
      EXPECT_TRUE(feeds) << c.text << ": " << feeds.error().text();
    } else {
      ASSERT_FALSE(feeds) << c.text;
      EXPECT_EQ(feeds.error().text(), c.error) << c.text;
    }
  }
}

TEST(UpdateFeeds, AutoInstallDefaultsAndCaseOfKeys) {
  auto feeds = parseUpdateFeeds(R"([{"MANIFEST":"https://a/m","component":"os","channel":"stable","installed":3},
    {"manifest":"https://a/b","component":"backend","channel":"beta"},
    {"manifest":"https://a/d","component":"dashboard","channel":"stable","autoinstall":false}])");
  ASSERT_TRUE(feeds) << feeds.error().text();
  EXPECT_EQ((*feeds)[0].manifest, "https://a/m");
  EXPECT_EQ((*feeds)[0].installed, 3u);
  EXPECT_FALSE((*feeds)[0].autoInstall());
  EXPECT_TRUE((*feeds)[1].autoInstall());
  EXPECT_FALSE((*feeds)[2].autoInstall());
  auto off = parseUpdateFeeds(R"([{"manifest":"https://a/b","component":"backend","channel":"beta","autoInstall":false}])");
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)[0].autoInstall());

  testing::TempRoot root;
  const std::string big = root.write("/feeds.json", "[" + std::string(MaxFeedBytes, ' ') + "]");
  auto tooLong = readUpdateFeeds(big);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "unable to read update settings");
}

TEST(UpdateKey, StrictBase64Of32Bytes) {
  const std::string key(32, '\x07');
  const std::string text = crypto::Base64Encode(key);
  EXPECT_EQ(*parseUpdateKey("  " + text + "\n"), key);
  std::string loose = text;
  loose[loose.size() - 2] = 'd';  // same bytes, non-zero padding bits
  ASSERT_TRUE(crypto::Base64Decode(loose));
  for (const std::string& bad : {loose, crypto::Base64Encode(std::string(31, 'a')), std::string("not base64"), std::string()}) {
    auto k = parseUpdateKey(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().text(), "invalid Ed25519 public key");
  }
}

class SignedRelease : public ::testing::Test {
 protected:
  SignedRelease() : key_(root_) {}
  std::string artifact(const std::string& name, const std::string& content) {
    return root_.write("/build/" + name, content);
  }
  Result<std::string> sign(const std::string& path, const std::string& component, const std::string& channel,
                           std::uint64_t seq) {
    return key_.sign(path, component, channel, seq);
  }
  testing::TempRoot root_;
  SigningKey key_;
};

TEST_F(SignedRelease, VerifyChecksInOrder) {
  const std::string path = artifact("backend.bin", "new executable");
  auto env = sign(path, "backend", "stable", 12);
  ASSERT_TRUE(env) << env.error().text();
  auto m = verify(*env, key_.publicKey(), "backend", 10, "stable");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->sequence, 12u);
  EXPECT_EQ(m->artifact, "backend.bin");
  EXPECT_EQ(m->size, 14);

  SigningKey other(root_, "other");
  const std::string otherEnvelope = *other.sign(path, "backend", "stable", 13);
  // A signature taken from another manifest.
  auto envDoc = [](const std::string& manifest, const std::string& signature) {
    return R"({"manifest":")" + manifest + R"(","signature":")" + signature + R"("})";
  };
  auto field = [](const std::string& e, const std::string& k) {
    const auto at = e.find("\"" + k + "\":\"") + k.size() + 4;
    return e.substr(at, e.find('"', at) - at);
  };
  // Manifests signed by the real key but wrong inside, to reach the later steps.
  auto signedManifest = [&](const std::string& json) {
    return envDoc(crypto::Base64Encode(json), crypto::Base64Encode(*crypto::Ed25519Sign(key_.privateKey(), json)));
  };
  const std::string sha(64, 'A');
  auto manifestJson = [&](int schema, const std::string& component, const std::string& artifactName, long long size,
                          const std::string& digest, std::uint64_t seq = 12) {
    return R"({"schema":)" + std::to_string(schema) + R"(,"component":")" + component +
           R"(","channel":"stable","sequence":)" + std::to_string(seq) + R"(,"artifact":")" + artifactName +
           R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + digest + R"("})";
  };
  struct Case {
    std::string name, envelope;
    std::uint64_t installed;
    std::string channel, error;
  };
  const Case cases[] = {
      {"not json", "{", 0, "stable", "invalid signed release envelope"},
      {"manifest not base64", envDoc("***", field(*env, "signature")), 0, "stable", "invalid manifest encoding"},
      {"other key", otherEnvelope, 0, "stable", "release signature does not match the trusted key"},
      {"signature of another manifest", envDoc(field(*env, "manifest"), field(otherEnvelope, "signature")), 0, "stable",
       "release signature does not match the trusted key"},
      {"signed non-json", signedManifest("{\"schema\":1} trailing"), 0, "stable", "invalid release manifest"},
      {"unknown key", signedManifest(R"({"schema":1,"extra":true})"), 0, "stable", "invalid release manifest"},
      {"unknown component", signedManifest(manifestJson(1, "toaster", "a", 1, sha)), 0, "stable", "unknown component"},
      {"schema 2", signedManifest(manifestJson(2, "backend", "a", 1, sha)), 0, "stable",
       "release does not match the requested component and channel"},
      {"other channel asked", *env, 0, "beta", "release does not match the requested component and channel"},
      {"sequence 0", signedManifest(manifestJson(1, "backend", "a", 1, sha, 0)), 0, "stable",
       "release does not match the requested component and channel"},
      {"size past 4 GiB", signedManifest(manifestJson(1, "backend", "a", 4294967297LL, sha)), 0, "stable",
       "invalid release artifact metadata"},
      {"size 0", signedManifest(manifestJson(1, "backend", "a", 0, sha)), 0, "stable", "invalid release artifact metadata"},
      {"colon in name", signedManifest(manifestJson(1, "backend", "a:b", 1, sha)), 0, "stable",
       "invalid release artifact metadata"},
      {"dot dot", signedManifest(manifestJson(1, "backend", "..", 1, sha)), 0, "stable", "invalid release artifact metadata"},
      {"short digest", signedManifest(manifestJson(1, "backend", "a", 1, "abc")), 0, "stable",
       "invalid release artifact metadata"},
      {"downgrade", *env, 13, "stable", "release is older than the installed sequence"},
      {"same sequence", *env, 12, "stable", "release is already installed"},
  };
  for (const auto& c : cases) {
    auto got = verify(c.envelope, key_.publicKey(), "backend", c.installed, c.channel);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  EXPECT_TRUE(verify(*env, key_.publicKey(), "backend", 12, "stable").error().is(UpToDateKind));
  // Upper-case digests and the largest size verify; the staged name is lower case.
  Manifest decoded;
  auto largest = verify(signedManifest(manifestJson(1, "backend", "a", 4294967296LL, sha)), key_.publicKey(), "backend",
                        0, "stable", &decoded);
  ASSERT_TRUE(largest) << largest.error().text();
  EXPECT_EQ(StagedName(*largest), "backend-stable-12-" + std::string(64, 'a') + ".verified");
}

TEST_F(SignedRelease, SigningCommand) {
  const std::string path = artifact("backend.bin", "release body");
  const std::string out = root_.path("/build/backend.bin.manifest");
  std::ostringstream printed, err;
  auto run = [&](std::vector<std::string> args) {
    printed.str("");
    return RunSignUpdate(args, printed, err);
  };
  ASSERT_EQ(run({"-private-key", key_.file(), "-public-key"}), 0);
  EXPECT_EQ(printed.str(), crypto::Base64Encode(key_.publicKey()) + "\n");
  EXPECT_TRUE(parseUpdateKey(printed.str()));

  ASSERT_EQ(run({"-private-key", key_.file(), "-artifact", path, "-component", "backend", "-sequence", "4", "-out", out}), 0);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string envelope = root_.read("/build/backend.bin.manifest");
  EXPECT_EQ(envelope.back(), '\n');
  EXPECT_TRUE(verify(envelope, key_.publicKey(), "backend", 0, "stable"));

  // An existing output file stays as it was; nothing else is left behind.
  EXPECT_EQ(run({"-private-key", key_.file(), "-artifact", path, "-component", "backend", "-sequence", "5", "-out", out}), 1);
  EXPECT_EQ(root_.read("/build/backend.bin.manifest"), envelope);
  for (const auto& e : std::filesystem::directory_iterator(root_.dir() / "build"))
    EXPECT_EQ(e.path().filename().string().rfind(".release-manifest-", 0), std::string::npos);

  const std::string other = root_.path("/build/other.manifest");
  const std::vector<std::vector<std::string>> refused = {
      {"-artifact", path},
      {"-private-key", key_.file(), "-public-key", "-sequence", "3"},
      {"-private-key", key_.file(), "-artifact", path, "-component", "backend", "-out", other},
      {"-private-key", key_.file(), "-artifact", path, "-component", "backend", "-channel", "nightly", "-sequence", "1",
       "-out", other},
      {"-private-key", key_.file(), "-sequence", "-1", "-public-key"},
      {"-nope"},
  };
  for (const auto& args : refused) {
    EXPECT_EQ(run(args), 1) << args[0];
    EXPECT_FALSE(std::filesystem::exists(other));
  }
  EXPECT_EQ(run({"-h"}), 0);
}

TEST_F(SignedRelease, SigningErrors) {
  auto message = [&](const std::string& keyFile, const std::string& path, std::string channel = "stable") {
    auto key = readReleaseSigner(keyFile);
    if (!key) return key.error().text();
    auto env = SignArtifact(path, "backend", channel, 1, *key);
    return env ? std::string("ok") : env.error().text();
  };
  const std::string path = artifact("b.bin", "x");
  EXPECT_EQ(message(key_.file(), path), "ok");
  EXPECT_EQ(message(key_.file(), path, "nightly"), "release does not match the requested component and channel");
  EXPECT_EQ(message(key_.file(), artifact("empty.bin", "")), "artifact must be a regular file between 1 byte and 4 GiB");
  EXPECT_EQ(message(key_.file(), root_.dir().string()), "artifact must be a regular file between 1 byte and 4 GiB");
  EXPECT_EQ(message(key_.file(), artifact("a:b", "x")), "invalid release artifact metadata");
  // One byte past 4 GiB is refused from its size alone; the file is sparse, so it takes no
  // disk space and is never read.
  const std::string huge = artifact("huge.bin", "");
  ASSERT_EQ(::truncate(huge.c_str(), 4294967297LL), 0);
  EXPECT_EQ(message(key_.file(), huge), "artifact must be a regular file between 1 byte and 4 GiB");
  ::unlink(huge.c_str());

  ::chmod(key_.file().c_str(), 0640);
  EXPECT_EQ(message(key_.file(), path), "private signing key must be a regular file accessible only to its owner");
  ::chmod(key_.file().c_str(), 0400);
  EXPECT_EQ(message(key_.file(), path), "ok");

  const std::string rsa = testing::OpensslKey(root_, "rsa", {"-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:2048"});
  EXPECT_EQ(message(rsa, path), "private signing key must use Ed25519");
  const std::string ec = testing::OpensslKey(root_, "ec", {"-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  EXPECT_EQ(message(ec, path), "private signing key must use Ed25519");
  EXPECT_EQ(message(root_.write("/keys/cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0600), path),
            "expected a PKCS#8 PEM private signing key");
  EXPECT_EQ(message(root_.write("/keys/junk.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600), path),
            "unable to parse private signing key");
  EXPECT_EQ(message(root_.write("/keys/big.pem", std::string(8193, 'k'), 0600), path), "unable to read private signing key");
}

}  // namespace
}  // namespace vorn::updates
