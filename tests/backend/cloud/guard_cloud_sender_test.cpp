/*
 * Runs the Guard cloud sender against a local CloudStandIn and checks what is sent, in what order,
 * and what is remembered afterwards. Sender writes incidents, photos and the link file to a
 * temporary root and opens the monitor on them; a run then offers the unsent incidents oldest
 * first. For an incident the push goes out before the intake call, and the two are recorded
 * separately, so a refused intake is repeated without a second push. Results are read from the
 * logged calls, the status text and the stored flags.
 */
#include "backend/cloud/guard_cloud_sender.hpp"

#include <gtest/gtest.h>

#include "backend/cloud/alert_fixture.hpp"
#include "backend/cloud/vorn_cloud.hpp"
#include "backend/guard/guard_events.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "files/read_file.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "support/closed_port.hpp"
#include "support/temp_root.hpp"
#include "support/test_images.hpp"
#include "tasks/group.hpp"

namespace vorn::backend {
namespace {

using namespace alert_testing;
using namespace std::chrono_literals;
using vorn::testing::CloudStandIn;
using vorn::testing::TempRoot;

// 43 characters, 13 of prefix and 30 of filler, the length the link tests expect of a device
// token. It serves both as the bearer credential and as the key that opens the sealed pictures.
const std::string Token = "device-token-" + std::string(30, 'g');
const std::string IntakePath = "/api/v1/vorn-guard/events";
const std::string PushPath = "/api/v1/vorn-cloud/push";
const auto Now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

// A Guard state with incidents `ages` old (oldest first), each with a real photo, a cloud
// link's state file with the device token, and a sender pointed at the stand-in.
struct Sender {
  CloudStandIn cloud;
  TempRoot root;
  platform::System sys = root.system();
  std::string state = root.dir().string() + "/state";
  std::shared_ptr<guardMonitor> monitor;
  std::vector<std::string> ids;

  // Everything is on disk before the monitor opens, because the monitor takes its incidents from
  // state.json. Ages count back from the fixed clock, so 10s stays exactly ten seconds however
  // long the test takes.
  explicit Sender(const std::vector<std::chrono::seconds>& ages, bool linked = true) {
    sys.setClock([] { return Now; });
    guardStore store;
    for (std::size_t i = 0; i < ages.size(); ++i) {
      guardEvent e;
      e.id = crypto::RandomText();
      e.sequence = static_cast<std::int64_t>(i + 1);
      e.rule = "RULEAAAAAAAAAAAAAAAAAAAAAA";
      e.camera = "front";
      e.name = "Gate " + std::to_string(i);
      e.at = Now - ages[i];
      e.kind = "motion";
      store.events.push_back(e);
      ids.push_back(e.id);
      root.write("/state/guard/" + e.id + ".jpg", testing::MakeJpeg(1280, 720));
    }
    store.sequence = static_cast<std::int64_t>(ages.size());
    root.write("/state/guard/state.json", json::Encode(store.toJson().value()));
    if (linked) link();
    monitor = guardMonitor::open(sys, state);
    EXPECT_TRUE(monitor);
  }
  // enabled is false here and incidents still go out, so these tests also show that the backup
  // switch does not hold back Guard incidents.
  void link() { root.write("/state/cloud-storage.json", R"({"license":"L1","token":")" + Token + R"(","enabled":false})"); }

  GuardCloudSettings settings() const { return {makerHostsOnly(cloud), "https://www.korvelvorn.com/"}; }
  // A run builds its own sender, so what carries over to the next run sits in the monitor or its
  // state file.
  void run(GuardCloudSettings s) { guardCloudSender(std::move(s), monitor).sendCloudEvents(tasks::Context().withTimeout(60s)); }
  void run() { run(settings()); }

  std::string status() {
    std::lock_guard lock(monitor->mu);
    return monitor->cloudStatus;
  }
  // Which incidents are marked sent, in memory and in the state file.
  std::vector<bool> sent() {
    std::vector<bool> out;
    std::lock_guard lock(monitor->mu);
    for (const guardEvent& e : monitor->state.events) out.push_back(e.cloudSent);
    auto stored = readGuardStore(*files::ReadFile(state + "/guard/state.json", 1 << 24));
    std::vector<bool> kept;
    for (const guardEvent& e : stored->events) kept.push_back(e.cloudSent);
    EXPECT_EQ(out, kept) << "the state file says the same";
    return out;
  }
  // Intake bodies in order.
  std::vector<json::Value> intake() const {
    std::vector<json::Value> out;
    for (const auto& c : cloud.calls())
      if (c.path == IntakePath) out.push_back(json::Parse(c.body).valueOr(json::Value()));
    return out;
  }
  int pushes() const { return cloud.count("POST", PushPath); }
  // The intake refuses the incidents in `refused` with `answer`.
  void refuse(std::set<std::string> refused, CloudStandIn::Answer answer = {409, "{}", ""}) {
    // The set and the answer are captured by value, since the interceptor runs after refuse() has
    // returned. nullopt leaves the call to the server's usual answer, which keeps pushes and the
    // other incidents working. A later refuse() replaces an earlier one, so refuse({}) lifts the
    // refusal.
    cloud.intercept([refused, answer](const CloudStandIn::Call& c) -> std::optional<CloudStandIn::Answer> {
      if (c.path != IntakePath) return std::nullopt;
      auto body = json::Parse(c.body);
      if (body && refused.count((*body)["id"].get<std::string>())) return answer;
      return std::nullopt;
    });
  }
};

TEST(GuardCloudSender, WithoutALinkNothingLeaves) {
  Sender f({10s}, false);
  EXPECT_EQ(f.status(), "");
  f.run();
  EXPECT_EQ(f.status(), CloudNotLinked);
  EXPECT_TRUE(f.cloud.calls().empty());
  // A license and a switched-on backup are not enough: with an empty token the status stays at not
  // linked and no call is made.
  f.root.write("/state/cloud-storage.json", R"({"license":"L1","token":"","enabled":true})");
  f.run();
  EXPECT_EQ(f.status(), CloudNotLinked);
  EXPECT_TRUE(f.cloud.calls().empty());
}

TEST(GuardCloudSender, IntakeBodyCarriesTheSealedPictureOnly) {
  Sender f({10s});
  f.run();
  EXPECT_EQ(f.status(), CloudConnected);
  auto calls = f.cloud.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, PushPath) << "the push goes just before the intake";
  EXPECT_EQ(calls[1].host, "www.korvelvorn.com");
  EXPECT_EQ(calls[1].path, IntakePath);
  EXPECT_EQ(calls[1].authorization, "Bearer " + Token);
  auto body = json::Parse(calls[1].body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "camera", "encrypted", "encryptedPhoto", "faceLabel", "id", "kind",
                                            "label", "name", "photo", "plate"}));
  EXPECT_EQ((*body)["id"], f.ids[0]);
  EXPECT_EQ((*body)["name"], "Gate 0");
  EXPECT_EQ((*body)["encrypted"], true);
  EXPECT_TRUE((*body)["photo"].is_null());
  auto sealed = crypto::Base64Decode((*body)["encryptedPhoto"].get<std::string>());
  ASSERT_TRUE(sealed);
  auto picture = openSealed(Token, *sealed);
  ASSERT_TRUE(picture);
  EXPECT_EQ(*picture, *guardPhotoThumbnail(f.state + "/guard/" + f.ids[0] + ".jpg"));
  // The push carries the same sealed picture.
  auto push = json::Parse(calls[0].body);
  EXPECT_EQ(openSealed(Token, *crypto::Base64Decode((*push)["encryptedThumbnail"].get<std::string>())), *picture);
  EXPECT_EQ(f.sent(), std::vector<bool>{true});

  // Sent is sent: another run offers nothing.
  f.run();
  EXPECT_EQ(f.cloud.calls().size(), 2u);
}

TEST(GuardCloudSender, ARefusalStopsTheRunAndOnlyTheIntakeIsRetried) {
  Sender f({30s, 20s, 10s});
  f.refuse({f.ids[1]});
  f.run();
  EXPECT_EQ(f.status(), std::string(CloudNeedsSetup) + "www.korvelvorn.com");
  // The first incident is accepted, the second gets 409 and ends the run, so the third makes no
  // call: two intake bodies, two pushes.
  EXPECT_EQ(f.sent(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(f.intake().size(), 2u);
  EXPECT_EQ(f.pushes(), 2) << "the third waits behind the second";

  f.run();
  f.run();
  EXPECT_EQ(f.intake().size(), 4u) << "the intake is asked again each run";
  EXPECT_EQ(f.pushes(), 2) << "the refused incident's push went once";

  f.refuse({});
  f.run();
  EXPECT_EQ(f.status(), CloudConnected);
  EXPECT_EQ(f.sent(), (std::vector<bool>{true, true, true}));
  // The second incident needed only its intake and the third needed both calls, so one push is
  // added to the earlier two.
  EXPECT_EQ(f.pushes(), 3);

  // After a restart the flag is read back: the push does not go again.
  f.monitor.reset();
  // The old monitor is dropped first, so the flags checked below come from the state file.
  // alertSent stands for the push, cloudSent for the intake.
  f.monitor = guardMonitor::open(f.sys, f.state);
  ASSERT_TRUE(f.monitor);
  std::lock_guard lock(f.monitor->mu);
  for (const guardEvent& e : f.monitor->state.events) EXPECT_TRUE(e.alertSent);
}

TEST(GuardCloudSender, OnlyA200IsAcceptance) {
  const struct {
    const char* what;
    CloudStandIn::Answer answer;
  } cases[] = {
      {"created", {201, "{}", ""}},
      {"redirect", {302, "", "https://www.korvelvorn.com/elsewhere"}},
      {"server error", {500, "{}", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sender f({10s});
    f.refuse({f.ids[0]}, c.answer);
    f.run();
    EXPECT_EQ(f.status(), std::string(CloudNeedsSetup) + "www.korvelvorn.com");
    EXPECT_EQ(f.sent(), std::vector<bool>{false});
    EXPECT_EQ(f.cloud.count("GET", "/elsewhere"), 0) << "redirects are not followed";
  }
}

TEST(GuardCloudSender, UnreachableIntake) {
  Sender f({10s});
  vorn::testing::ClosedPort closed;
  GuardCloudSettings s = f.settings();
  // Only the last connect-to entry is changed, to a port nobody listens on. The push still
  // arrives, which is why one is counted although the intake fails and the incident stays unsent.
  s.service.connectTo.back() = std::string(CloudStandIn::SiteHost) + ":443:" + closed.address();
  f.run(s);
  EXPECT_EQ(f.status(), CloudUnreachable);
  EXPECT_EQ(f.sent(), std::vector<bool>{false});
  EXPECT_EQ(f.pushes(), 1);
}

TEST(GuardCloudSender, ADayIsTheWindow) {
  // One incident is a second past the window, the other exactly a day old. The limit includes its
  // end, so the second is sent; the first is passed over without being marked and without holding
  // up the one behind it.
  Sender f({24h + 1s, 24h});
  f.run();
  auto bodies = f.intake();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["id"], f.ids[1]);
  EXPECT_EQ(f.sent(), (std::vector<bool>{false, true}));
  EXPECT_EQ(f.pushes(), 1);
  EXPECT_EQ(f.status(), CloudConnected);
}

TEST(GuardCloudSender, APhotoThatIsNoPictureSendsNone) {
  Sender f({10s});
  // Replaces the valid JPEG the constructor wrote. The incident itself still goes out, with
  // encrypted false and both photo fields null.
  f.root.write("/state/guard/" + f.ids[0] + ".jpg", "not a jpeg");
  f.run();
  auto bodies = f.intake();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["encrypted"], false);
  EXPECT_TRUE(bodies[0]["encryptedPhoto"].is_null());
  EXPECT_TRUE(bodies[0]["photo"].is_null());
}

TEST(GuardCloudSender, ANewIncidentWakesTheWorker) {
  Sender f({}, true);
  tasks::Group group;
  StartGuardCloudSender(group, f.settings(), f.monitor);
  // The first run at start finds nothing to send.
  for (int i = 0; i < 2000 && f.status().empty(); ++i) std::this_thread::sleep_for(5ms);
  // The wait lasts up to 2000 times 5 ms, about ten seconds. The incident must be added after this
  // first run, or that run could pick it up and the test would not show that a new incident wakes
  // the worker.
  ASSERT_EQ(f.status(), CloudConnected);
  guardRule rule;
  rule.id = "RULEAAAAAAAAAAAAAAAAAAAAAA";
  rule.camera = "front";
  rule.name = "Gate";
  rule.mode = "motion";
  {
    // addEvent runs with the monitor's lock held. The block ends before the wait below, because
    // the worker needs the same lock to get at the incident.
    std::lock_guard lock(f.monitor->mu);
    ASSERT_TRUE(addEvent(*f.monitor, Now, testing::MakeJpeg(640, 360), rule));
  }
  // Well before the 30 s tick.
  EXPECT_TRUE(f.cloud.waitFor("POST", IntakePath, 1, 20s));
  group.stop();
}

}  // namespace
}  // namespace vorn::backend
