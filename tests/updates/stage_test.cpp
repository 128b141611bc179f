// Staging releases from a loopback HTTPS stand-in trusted through its own certificate, and
// the background check over several feeds.
#include "updates/stage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "crypto/sha256.hpp"
#include "files/error_kinds.hpp"
#include "platform/paths.hpp"
#include "support/log_capture.hpp"
#include "support/outside_services.hpp"
#include "support/temp_root.hpp"
#include "updates/commands.hpp"
#include "updates/install_state.hpp"
#include "updates/signing_keys.hpp"

namespace vorn::updates {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using namespace std::chrono_literals;

testing::OutsideServices::Answer reply(int status, std::string body, bool chunked = false, std::string location = "") {
  testing::OutsideServices::Answer a;
  a.status = status;
  a.contentType = "application/octet-stream";
  a.body = std::move(body);
  a.chunked = chunked;
  a.location = std::move(location);
  return a;
}

class Staging : public ::testing::Test {
 protected:
  Staging() : key_(root_) {
    fs::create_directories(root_.path("/var/lib"));
    http::ClientOptions o;
    o.caFile = server_.caFile();
    client_ = http::Client(o);
  }

  // Signs `content` as `component`/`channel` release `seq` and publishes it under /<dir>/.
  std::string publish(const std::string& dir, const std::string& component, const std::string& channel,
                      std::uint64_t seq, const std::string& content, bool chunked = false) {
    const std::string file = root_.write("/build/" + dir + "/" + component + ".bin", content);
    auto env = key_.sign(file, component, channel, seq);
    EXPECT_TRUE(env) << env.error().text();
    server_.answer("/" + dir + "/release.json", reply(200, *env));
    server_.answer("/" + dir + "/" + component + ".bin", reply(200, content, chunked));
    return *env;
  }
  std::string url(const std::string& dir) { return server_.https() + "/" + dir + "/release.json"; }
  Status stage(const std::string& dir, const std::string& component, std::uint64_t installed, Staged& out,
               const std::string& channel = "stable") {
    return StageRelease(tasks::Context().withTimeout(60s), client_, url(dir), key_.publicKey(), installed, component,
                        channel, staging(), out);
  }
  std::string staging() const { return root_.path("/var/lib/korvel-vorn-updates"); }
  std::vector<std::string> stagedFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(staging())) return names;
    for (const auto& e : fs::directory_iterator(staging())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempRoot root_;
  testing::SigningKey key_;
  testing::OutsideServices server_;
  http::Client client_;
};

TEST_F(Staging, StagesVerifiesAndReuses) {
  const std::string env = publish("b", "backend", "stable", 12, "backend release body");
  Staged out;
  ASSERT_TRUE(stage("b", "backend", 10, out)) << "staging failed";
  const std::string sha = crypto::Sha256Hex("backend release body");
  EXPECT_EQ(out.path, staging() + "/backend-stable-12-" + sha + ".verified");
  EXPECT_FALSE(out.result.fromCache);
  EXPECT_EQ(out.result.manifest.sequence, 12u);
  EXPECT_EQ(stagedFiles(), (std::vector<std::string>{"backend-stable-12-" + sha + ".verified",
                                                     "backend-stable-12-" + sha + ".verified.manifest"}));
  std::ifstream in(out.path + ".manifest");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), env);
  struct stat st {};
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(out.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int fetched = server_.count("/b/backend.bin");
  Staged again;
  ASSERT_TRUE(stage("b", "backend", 10, again));
  EXPECT_TRUE(again.result.fromCache);
  EXPECT_EQ(server_.count("/b/backend.bin"), fetched);

  // A staged file spoilt on disk is fetched again and replaced.
  { std::ofstream(out.path) << "spoilt backend body!"; }
  Staged third;
  ASSERT_TRUE(stage("b", "backend", 10, third));
  EXPECT_FALSE(third.result.fromCache);
  EXPECT_EQ(crypto::Sha256File(out.path)->hex, sha);
}

TEST_F(Staging, RefusesBadAnswersAndLeavesNoVerifiedFile) {
  publish("b", "backend", "stable", 12, "twelve bytes");
  using OutsideServices = testing::OutsideServices;
  const struct {
    const char* name;
    OutsideServices::Answer artifact;
    const char* error;
  } cases[] = {
      {"one byte longer, declared", reply(200, "twelve bytes!"), "artifact size differs from the signed size"},
      {"one byte longer, chunked", reply(200, "twelve bytes!", true),
       "artifact failed the signed size or SHA-256 verification"},
      {"same size, other bytes", reply(200, "twelve bytez"),
       "artifact failed the signed size or SHA-256 verification"},
      {"shorter, chunked", reply(200, "twelve", true),
       "artifact failed the signed size or SHA-256 verification"},
      {"moved", reply(301, "", false, "https://127.0.0.1/elsewhere"), "update server returned HTTP 301"},
      {"missing", reply(404, "no"), "update server returned HTTP 404"},
  };
  for (const auto& c : cases) {
    server_.answer("/b/backend.bin", c.artifact);
    Staged out;
    auto st = stage("b", "backend", 0, out);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
    for (const auto& name : stagedFiles()) ADD_FAILURE() << c.name << " left " << name;
  }
}

TEST_F(Staging, RefusesEnvelopesAndNamesThatAreNotRight) {
  const std::string env = publish("b", "backend", "stable", 12, "body");
  Staged out;
  server_.answer("/moved/release.json", reply(301, "", false, url("b")));
  auto moved = stage("moved", "backend", 0, out);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "update server returned HTTP 301");

  server_.answer("/big/release.json", reply(200, env + std::string(MaxManifest, ' ')));
  auto big = stage("big", "backend", 0, out);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "unable to read release manifest");

  auto plain = StageRelease(tasks::Context().withTimeout(10s), client_, server_.http() + "/b/release.json",
                            key_.publicKey(), 0, "backend", "stable", staging(), out);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "release URL must use HTTPS");

  // A query is allowed here; the artifact is fetched beside the path without it.
  ASSERT_TRUE(StageRelease(tasks::Context().withTimeout(30s), client_, url("b") + "?token=1", key_.publicKey(), 0,
                           "backend", "stable", staging(), out));

  auto same = stage("b", "backend", 12, out);
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().is(UpToDateKind));

  // A link at the staged name is never followed, whatever it points at.
  fs::remove_all(staging());
  fs::create_directories(staging());
  const std::string name = "backend-stable-12-" + crypto::Sha256Hex("body") + ".verified";
  fs::create_symlink(root_.write("/elsewhere", "body"), staging() + "/" + name);
  auto linked = stage("b", "backend", 0, out);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "existing staged artifact is not a regular file");
  EXPECT_TRUE(fs::is_symlink(staging() + "/" + name));
}

class Background : public Staging {
 protected:
  Background() {
    fs::create_directories(root_.path("/run/korvel-vorn-update-status"));
    fs::create_directories(root_.path(paths::InstallDir));
    root_.write(paths::UpdatePublicKey, crypto::Base64Encode(key_.publicKey()) + "\n");
    settings_.stateDirectory = staging();
    settings_.client.caFile = server_.caFile();
  }
  void feeds(const std::string& json) { root_.write(paths::UpdateFeeds, json); }
  std::string feed(const std::string& dir, const std::string& component, const std::string& channel, int installed) {
    return R"({"manifest":")" + url(dir) + R"(","component":")" + component + R"(","channel":")" + channel +
           R"(","installed":)" + std::to_string(installed) + "}";
  }
  std::pair<Status, std::vector<std::string>> run() {
    Status st;
    auto lines = testing::linesLoggedBy([&] { st = backgroundUpdates(root_.system(), settings_); });
    return {st, lines};
  }
  std::optional<UpdateStatus> check() { return ReadUpdateStatus(root_.path(paths::UpdateCheckStatus)); }

  UpdateSettings settings_;
};

bool logged(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(Background, StagesNewerReleasesAndReportsThem) {
  publish("b", "backend", "stable", 12, "backend twelve");
  publish("o", "os", "stable", 3, "os three");
  feeds("[" + feed("b", "backend", "stable", 10) + "," + feed("o", "os", "stable", 3) + "]");

  auto [st, lines] = run();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(logged(lines, "os/stable: already up to date"));
  EXPECT_TRUE(logged(lines, "backend/stable: signed artifact verified at backend-stable-12-"));
  auto c = check();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->result, "verified");
  ASSERT_EQ(c->releases.size(), 1u);
  EXPECT_EQ(c->releases[0].source, "downloaded");
  EXPECT_EQ(c->releases[0].sequence, 12u);

  auto second = run();
  ASSERT_TRUE(second.first);
  ASSERT_EQ(check()->releases.size(), 1u);
  EXPECT_EQ(check()->releases[0].source, "cached");

  // Installed: the backend feed is up to date although updates.json still says 10.
  ASSERT_TRUE(WriteState(root_.path(paths::InstallStateFile), InstallState{12, false, "", std::nullopt}));
  ASSERT_TRUE(run().first);
  EXPECT_EQ(check()->result, "up-to-date");
  EXPECT_EQ(root_.read(paths::UpdateCheckStatus).find("releases"), std::string::npos);

  // A pending install holds every backend feed back.
  ASSERT_TRUE(WriteState(root_.path(paths::InstallStateFile), InstallState{12, true, "", std::nullopt}));
  auto pending = run();
  ASSERT_FALSE(pending.first);
  EXPECT_EQ(pending.first.error().text(), "backend/stable: backend installation is pending");
  EXPECT_EQ(check()->result, "failed");
}

TEST_F(Background, OneFeedFailingDoesNotStopTheOthers) {
  publish("b", "backend", "stable", 12, "backend twelve");
  feeds("[" + feed("gone", "os", "beta", 0) + "," + feed("b", "backend", "stable", 0) + "]");
  auto [st, lines] = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "os/beta: update server returned HTTP 404");
  auto c = check();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->result, "failed");
  ASSERT_EQ(c->releases.size(), 1u);
  EXPECT_EQ(c->releases[0].component, "backend");
}

TEST_F(Background, ConfigurationErrorsStillLeaveAFailedStatus) {
  settings_.stateDirectory.clear();
  auto [st, lines] = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "update state directory unavailable");
  EXPECT_EQ(check()->result, "failed");

  settings_.stateDirectory = staging();
  feeds("[]");
  EXPECT_EQ(run().first.error().text(), "configure one to five update feeds");

  // Credentials replace the files in /etc.
  const std::string creds = root_.path("/run/credentials/korvel-vorn-update.service");
  fs::create_directories(creds);
  settings_.credentialsDirectory = creds;
  EXPECT_TRUE(run().first.error().is(files::NotFound));
  root_.write("/run/credentials/korvel-vorn-update.service/updates.json", "[" + feed("b", "os", "stable", 0) + "]");
  root_.write("/run/credentials/korvel-vorn-update.service/update-public.key", "AAAA");
  EXPECT_EQ(run().first.error().text(), "invalid Ed25519 public key");
}

TEST_F(Background, PrunesOnlyTheFeedsOwnOlderFiles) {
  publish("b", "backend", "stable", 12, "backend twelve");
  publish("beta", "backend", "beta", 12, "backend beta");
  feeds("[" + feed("b", "backend", "stable", 0) + "]");
  ASSERT_TRUE(run().first);
  Staged beta;
  ASSERT_TRUE(stage("beta", "backend", 0, beta, "beta"));
  root_.write("/var/lib/korvel-vorn-updates/os-stable-1-" + std::string(64, 'a') + ".verified", "os");

  publish("b", "backend", "stable", 13, "backend thirteen");
  ASSERT_TRUE(run().first);
  std::vector<std::string> expected = {
      "backend-beta-12-" + crypto::Sha256Hex("backend beta") + ".verified",
      "backend-beta-12-" + crypto::Sha256Hex("backend beta") + ".verified.manifest",
      "backend-stable-13-" + crypto::Sha256Hex("backend thirteen") + ".verified",
      "backend-stable-13-" + crypto::Sha256Hex("backend thirteen") + ".verified.manifest",
      "os-stable-1-" + std::string(64, 'a') + ".verified",
  };
  EXPECT_EQ(stagedFiles(), expected);
}

TEST(UpdateConfig, ValidatesFeedsThenKey) {
  testing::TempRoot root;
  EXPECT_TRUE(validateUpdateConfig(root.dir().string()).error().is(files::NotFound));
  root.write("/updates.json", R"([{"manifest":"https://r.example/m","component":"os","channel":"stable"}])");
  root.write("/update-public.key", "short");
  EXPECT_EQ(validateUpdateConfig(root.dir().string()).error().text(), "invalid Ed25519 public key");
  root.write("/update-public.key", crypto::Base64Encode(std::string(32, 'k')));
  EXPECT_TRUE(validateUpdateConfig(root.dir().string()));
}

}  // namespace
}  // namespace vorn::updates
