// A remote phone reads the appliance through the relay: its HTTPS client connects to the
// relay stand-in, whose flows the real start-up's agent joins to the relayed listener,
// with the appliance's key pinned end to end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/client.hpp"
#include "json/read.hpp"
#include "main/pairing_startup.hpp"
#include "pairing/identity.hpp"
#include "platform/paths.hpp"
#include "support/curl.hpp"
#include "support/memory_files.hpp"
#include "support/relay_standin.hpp"
#include "support/temp_root.hpp"

namespace vorn::main {
namespace {

using namespace std::chrono_literals;
using vorn::testing::curl;
using vorn::testing::RelayStandIn;

// curl's pin: the same SHA-256 of the key, in padded standard base64.
std::string pin(std::string fingerprint) {
  // The fingerprint uses the URL-safe alphabet without padding: "ab-c_d" becomes "ab+c/d". A
  // 32-byte hash takes 43 characters, so one "=" fills the last group of four.
  for (char& c : fingerprint) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return "sha256//" + fingerprint + "=";
}

TEST(RelayedViewing, PhoneReadsThroughTheRelayAndNothingMore) {
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  root.write(platform::paths::OsVersionFile, "Vorn OS 3.1\n");
  std::filesystem::create_directories(root.path(platform::paths::RunDir));
  PairingSettings settings;
  settings.ui = std::make_shared<vorn::testing::MemoryFiles>();
  settings.address = "127.0.0.1:0";
  settings.advertisedHost = "127.0.0.1";
  settings.state = (root.dir() / "private" / "pairing").string();
  settings.options.sys = &sys;
  settings.options.stateDirectory = (root.dir() / "state").string();
  std::filesystem::create_directories(settings.state);
  auto identity = pairing::LoadIdentity(settings.state + "/identity.seed");
  ASSERT_TRUE(identity);
  // The token and license match those given to the relay below, and access starts disabled until
  // the phone asks for it. The unnamed stream closes here, before the start-up can read the file.
  std::ofstream(settings.state + "/cloud-storage.json")
      << R"({"license":"lic-1","token":"tok-1","enabled":false,"since":""})";

  RelayStandIn relay(identity->fingerprint);
  relay.addToken("tok-1", "lic-1");
  settings.remote.serviceBase = relay.serviceBase();
  settings.remote.relayUrl = relay.relayUrl();
  settings.remote.caFile = relay.caFile();
  settings.remote.connectTo = relay.connectTo();
  settings.remote.retryPause = 50ms;
  auto side = startPairing(settings);
  ASSERT_NE(side, nullptr);

  // Pairs straight through the store, without the QR code or HTTP, since only the credential and
  // device id are needed here.
  auto offer = side->routes.store->offer("phone", "Owner's phone");
  ASSERT_TRUE(offer);
  auto phone = side->routes.store->redeem(offer->token, "Owner's phone", "phone");
  ASSERT_TRUE(phone);
  const std::string bearer = "Authorization: Bearer " + phone->credential;

  // Enrolment over the LAN API.
  auto grant = curl({"-k", "--tlsv1.3", "-X", "POST", "-H", bearer, "https://" + side->lanAddress + "/v1/manage/remote-access"});
  ASSERT_EQ(grant.status, 200) << grant.body;
  EXPECT_EQ((*json::Parse(grant.body))["fingerprint"], identity->fingerprint);
  // The grant's answer does not show that the agent has reached the relay, so wait for it before
  // opening a viewer.
  ASSERT_TRUE(relay.waitAgent());

  const std::string session = RelayStandIn::NewSessionId();
  const std::string viewer = relay.viewer(session, phone->device.id);
  auto remote = [&](std::vector<std::string> args, const std::string& path) {
    // The pin is still checked under -k, which only drops the certificate chain checks.
    // --path-as-is stops curl from resolving dot segments itself, so the server sees each path as
    // written.
    std::vector<std::string> all = {"-k", "--tlsv1.3", "--pinnedpubkey", pin(identity->fingerprint), "--path-as-is",
                                    "--connect-to", "::" + viewer};
    // The caller's options come after the defaults, so a second --pinnedpubkey replaces the first.
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("https://appliance.invalid" + path);
    return curl(all);
  };

  EXPECT_EQ(remote({"-H", bearer}, "/v1/session").status, 204);
  auto cameras = remote({"-H", bearer}, "/v1/content/api/cameras");
  EXPECT_EQ(cameras.status, 200) << cameras.body;
  // Coming through the relay is no credential in itself.
  EXPECT_EQ(remote({}, "/v1/session").status, 401);
  // Another key behind the relay is refused by the phone itself.
  EXPECT_NE(remote({"-H", bearer, "--pinnedpubkey", "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}, "/v1/session").exitCode, 0);

  // What a relayed request must never reach, however its path is written.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    // The statuses accepted for the case. A 301 only points to the tidied path; the last case
    // follows it with -L and must end at a 404.
    std::vector<int> statuses;
  } cases[] = {
      {{"-X", "POST"}, "/v1/content/api/cameras", {403}},
      {{"-X", "DELETE"}, "/v1/devices/" + phone->device.id, {403}},
      {{"-H", "Origin: https://elsewhere.example"}, "/v1/session", {403}},
      {{}, "/v1/devices", {404}},
      {{}, "/v1/identity", {404}},
      {{}, "/v1/manage/remote-access", {404}},
      {{}, "/v1/content/../devices", {301}},
      {{}, "/v1/content/./../v1/devices", {301}},
      {{}, "/v1/content/%2e%2e/%2e%2e/v1/devices", {404}},
      {{}, "/v1/content//../../v1/devices", {301}},
      {{}, "/v1/manage/health/../../devices", {301}},
      {{"-L"}, "/v1/content/../devices", {404}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Each case carries the valid credential, so a refusal comes from the route, method or origin
    // and not from a missing login.
    args.insert(args.end(), {"-H", bearer});
    auto got = remote(args, c.path);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), got.status), c.statuses.end())
        << c.path << " answered " << got.status;
    // Whatever the status, the body must not give away the device id.
    EXPECT_EQ(got.body.find(phone->device.id), std::string::npos) << c.path;
  }

  // Unpairing the phone closes what it has open through the relay.
  auto revoked = curl({"-k", "--tlsv1.3", "-X", "DELETE", "-H", bearer,
                       "https://" + side->lanAddress + "/v1/devices/" + phone->device.id});
  EXPECT_EQ(revoked.status, 204);
  EXPECT_TRUE(relay.waitFor("DELETE", "/api/v1/vorn-remote/devices/" + phone->device.id, 1));
  // The counts are read without a further wait, so the agent must have dropped its sessions and
  // flows by the time the relay has seen the DELETE.
  EXPECT_EQ(side->agent->sessionCount(), 0u);
  EXPECT_EQ(side->agent->flowCount(), 0u);
  // Stops the agent while the relay is still running.
  side.reset();
}

}  // namespace
}  // namespace vorn::main
