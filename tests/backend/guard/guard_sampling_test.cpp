/*
 * Runs the Guard sampler one pass at a time on a clock the tests move by hand, and checks what a
 * rule shows and records after a pass. A test puts a JPEG into the camera's runtime directory,
 * calls sample() and reads status, change and events back from the monitor under its mutex. Saving
 * events, taking clips and asking the detector go through hooks, so a test can make them fail,
 * refuse or answer as it likes. Passes are 500 ms apart unless a test says otherwise, which turns
 * the seconds in a rule into pass counts. The last test runs the threaded loop instead.
 */
#include "backend/guard/guard_sampling.hpp"

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "backend/guard/guard_test_frames.hpp"
#include "backend/live_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/time_scale.hpp"
#include "support/time_zone.hpp"

namespace vorn::backend {
namespace {

using namespace live_testing;
using namespace guard_testing;
using std::chrono::system_clock;

// Everything is grey 100, and changed() lifts its block to 200. The rule's zone is the left half,
// 80 x 90 = 7200 pixels, so r = 20 changes 72 x 20 = 1440 of them, exactly 20 %.
const std::string Still = flatLuma(100);
// r % of the left half changed (72 x r pixels of it brighter), for r up to 49.
std::string changed(int r) { return withBlock(Still, 0, 0, 72, r, 200); }

// Gives 26 characters; n from 0 to 25 turns into a last letter from A to Z.
std::string ruleID(int n) { return std::string(25, 'R') + static_cast<char>('A' + n); }

// The baseline that the cases edit. At 500 ms a pass, confirmSeconds 2 is reached on the fifth
// changed pass in a row: the first starts the count and the fifth comes 2 s later.
guardRule wholeDayRule(int n = 0) {
  guardRule r;
  r.id = ruleID(n);
  r.camera = "front";
  r.name = "Till " + std::to_string(n);
  r.enabled = true;
  r.mode = "object";
  r.zone = {0, 0, 0.5, 1, {}};
  // Equal start and end make the window last the whole day. With all seven days listed the rule is
  // in force at noon, when the tests begin, and a new window starts each day.
  r.start = "0:00";
  r.end = "0:00";
  r.days = {0, 1, 2, 3, 4, 5, 6};
  r.threshold = 20;
  r.confirmSeconds = 2;
  r.cooldownSeconds = 30;
  r.retentionDays = 9;
  return r;
}

// A detector that answers what the test says.
struct FakeAI : guardAI {
  bool available = true;
  // nullopt stands for a detector that failed, an empty vector for one that ran and found nothing.
  // The sampler must treat the two differently.
  std::optional<std::vector<aiDetection>> answer;
  int runs = 0;
  // One entry per run, taken from the context passed in, so that a test can check the time limit.
  std::vector<std::optional<tasks::Clock::time_point>> deadlines;
  std::vector<aiEventRecord> records;

  bool aiModelAvailable() override { return available; }
  std::optional<std::vector<aiDetection>> runStage2AI(const tasks::Context& ctx, std::string_view jpeg) override {
    ++runs;
    deadlines.push_back(ctx.deadline());
    EXPECT_FALSE(jpeg.empty());
    return answer;
  }
  // Takes the first detection whatever the rule asks for, so the outcome depends on `answer`
  // alone.
  std::optional<aiDetection> matchRuleDetections(const std::vector<aiDetection>& detections, const guardRule&) override {
    if (detections.empty()) return std::nullopt;
    return detections.front();
  }
  guardEnrichment enrichGuardDetection(const tasks::Context&, std::string_view, const aiDetection&) override {
    return {"AB123", "Unknown Stranger"};
  }
  void recordAIEvent(const aiEventRecord& r) override { records.push_back(r); }
};

// One camera's runtime directory with its preview socket, a monitor on a state directory,
// and a sampler driven pass by pass at times the test chooses.
struct Sampling {
  // Members are built in the order written and destroyed in reverse: UTC is in place before the
  // fixture exists and outlasts it, and socket needs dir, which needs f.
  testing::ScopedTimeZone utc{"UTC"};
  RuntimeFixture f;
  std::string dir = f.camera("front");
  PreviewSocket socket{dir + "/preview.sock"};
  std::shared_ptr<guardMonitor> monitor;
  std::unique_ptr<guardSampler> sampler;
  // Monday 2 March 2026, noon.
  system_clock::time_point t = system_clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}) + 12h;
  std::vector<guardClip> offered;
  // How many clips offerClip takes in total before it refuses; nothing in the fixture empties
  // `offered`.
  std::size_t clipRoom = 100;
  bool failEvents = false;
  FakeAI ai;
  std::map<std::string, std::string> jpegs;

  explicit Sampling(std::vector<guardRule> rules = {wholeDayRule()}, std::vector<guardMask> masks = {}, bool withAI = false) {
    f.fixClock();
    open(std::move(rules), std::move(masks), withAI);
  }
  // Separate from the constructor because gtest's ASSERT macros return from the function and need
  // it to be void. Empty rules or masks leave in place what was read from the state directory,
  // which restart() relies on.
  void open(std::vector<guardRule> rules, std::vector<guardMask> masks, bool withAI) {
    monitor = guardMonitor::open(f.sys, f.stateDir);
    ASSERT_TRUE(monitor);
    {
      std::lock_guard lock(monitor->mu);
      if (!rules.empty()) monitor->state.rules = std::move(rules);
      if (!masks.empty()) monitor->state.masks = std::move(masks);
    }
    guardSamplerOptions o;
    // The hooks capture `this`, so a Sampling must stay where it was built. Unless failEvents is
    // set, the call goes on to the backend's addEvent and the event appears in monitor->state.
    o.addEvent = [this](guardMonitor& m, system_clock::time_point at, std::string_view jpeg, const guardRule& rule) {
      if (failEvents) return Result<guardEvent>(Error("disk full"));
      return addEvent(m, at, jpeg, rule);
    };
    o.offerClip = [this](guardClip clip) {
      if (offered.size() >= clipRoom) return false;
      offered.push_back(std::move(clip));
      return true;
    };
    if (withAI) o.ai = &ai;
    sampler = std::make_unique<guardSampler>(monitor, o);
  }
  // A restart: a new monitor and sampler on the same state directory.
  void restart(bool withAI = false) {
    // Both are gone before the directory is opened again, so confirmations and other runtime
    // values are lost and only what was saved comes back. The clock, the camera's files and
    // `offered` carry on.
    sampler.reset();
    monitor.reset();
    open({}, {}, withAI);
  }
  // Encodes each distinct image once, as the cases repeat a few large pictures many times. The
  // reference stays valid while more are added, because std::map does not move its elements.
  const std::string& jpegOf(const std::string& luma) {
    auto& j = jpegs[luma];
    if (j.empty()) j = lumaJpeg(luma);
    return j;
  }
  // Advances the clock, puts `jpeg` in place as the fresh grid frame and samples.
  void passWith(const std::string& jpeg, system_clock::duration advance = 500ms) {
    t += advance;
    f.now = t;
    const std::string path = dir + "/latest-sub.jpg";
    // Removed first, so that an empty jpeg leaves the camera without a picture instead of with the
    // previous one.
    std::filesystem::remove(path);
    if (!jpeg.empty()) {
      std::ofstream(path, std::ios::binary) << jpeg;
      // The file time is set one second before the pass on the test's clock; the time of the real
      // write has no relation to t.
      RuntimeFixture::setAge(path, 1s, t);
    }
    sampler->sample(t);
    drain();
  }
  void pass(const std::string& luma, system_clock::duration advance = 500ms) { passWith(jpegOf(luma), advance); }
  void passes(const std::string& luma, int n) {
    for (int i = 0; i < n; ++i) pass(luma);
  }
  // A candidate and the six still passes that make it the reference.
  void arm(const std::string& luma = Still) { passes(luma, 7); }
  // Throws away the requests sent to the preview socket, so that they do not pile up over a long
  // case. MSG_DONTWAIT makes recv return -1 once the socket is empty, which ends the loop.
  void drain() {
    char buf[64];
    while (::recv(socket.fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  // Returns a copy made under the lock, so the caller can compare fields without holding it.
  // operator[] gives a rule that has no entry yet a default one.
  guardRuntime runtime(int n = 0) {
    std::lock_guard lock(monitor->mu);
    return monitor->runtime[ruleID(n)];
  }
  std::size_t events() {
    std::lock_guard lock(monitor->mu);
    return monitor->state.events.size();
  }
};

// One pass of a case: the frame (a luma image, or JPEG bytes as they are), the time since
// the pass before, and what the rule shows after it.
struct Step {
  std::string luma;
  std::string status;
  std::size_t events = 0;
  int change = -1;  // -1: not checked
  system_clock::duration advance = 500ms;
  std::string jpeg;  // used instead of luma when set
};

std::vector<Step> times(int n, Step s) { return std::vector<Step>(n, s); }

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::string ArmingText = "Arming · keep the protected area still";
// The six passes of arming: a candidate and five still ones; the seventh arms.
const std::vector<Step> Arming6 = times(6, {Still, ArmingText});
// Has to follow Still, ArmingText and Arming6, since globals in one file are initialised in the
// order they are defined. Cases that begin with it have used seven passes.
const std::vector<Step> Armed = join({Arming6, {{Still, "Armed", 0, 0}}});

// Every case has its own Sampling. Half the threshold is a whole number: 21 gives 10, so 10 %
// shows Armed but keeps the rule triggered and the next 21 % records nothing, while 9 % lets it
// alert again. The repeating motion case alternates two frames, as an unchanged picture measures 0
// % against the one before; its second alert comes 30.5 s after the first, past the 30 s cooldown.
// Undecodable or oddly sized JPEGs count as no frame: the last change stays on show, confirmation
// starts over and the reference is kept.
TEST(GuardSampling, StateMachine) {
  // Reaches past the picture's edges and right to x = 0.5, so no pixel of the rule's zone is left
  // to measure.
  const guardMask leftMask{"MASKAAAAAAAAAAAAAAAAAAAAAA", "front", "Shelf", {{-0.1, -0.1}, {0.5, -0.1}, {0.5, 1.1}, {-0.1, 1.1}}};
  struct Case {
    const char* name;
    std::function<void(guardRule&)> edit;
    std::vector<guardMask> masks;
    std::vector<Step> steps;
  } cases[] = {
      {"six still passes arm, five do not", nullptr, {}, Armed},
      {"a change above 5 % restarts arming with the new candidate",
       nullptr,
       {},
       join({times(5, {Still, ArmingText}), times(6, {changed(6), ArmingText}), {{changed(6), "Armed", 0, 0}},
             {{Still, "Armed", 0, 6}}})},
      {"5 % is still", nullptr, {}, join({{{Still, ArmingText}}, times(5, {changed(5), ArmingText}), {{changed(5), "Armed", 0, 0}}})},
      {"threshold 20 alerts at 20 % after exactly confirmSeconds",
       nullptr,
       {},
       join({Armed, times(4, {changed(20), "Confirming movement", 0, 20}), {{changed(20), "Alert recorded", 1, 20}},
             {{changed(20), "Alert recorded", 1, 20}}, {{changed(19), "Armed", 1, 19}}})},
      {"a one-pass dip starts the confirmation again",
       nullptr,
       {},
       join({Armed, times(3, {changed(20), "Confirming movement", 0, 20}), {{changed(19), "Armed", 0, 19}},
             times(4, {changed(20), "Confirming movement", 0, 20}), {{changed(20), "Alert recorded", 1, 20}}})},
      {"threshold 21: 10 % keeps triggered, 9 % clears it",
       [](guardRule& r) { r.threshold = 21; },
       {},
       join({Armed, times(4, {changed(21), "Confirming movement", 0, 21}), {{changed(21), "Alert recorded", 1, 21}},
             {{changed(10), "Armed", 1, 10}},
             {{changed(21), "Confirming movement", 1, 21, 31s}}, times(3, {changed(21), "Confirming movement", 1, 21}),
             {{changed(21), "Alert recorded", 1, 21}},
             {{changed(9), "Armed", 1, 9}}, times(4, {changed(21), "Confirming movement", 1, 21}),
             {{changed(21), "Alert recorded", 2, 21}}})},
      {"an object rule alerts once per disturbance",
       nullptr,
       {},
       join({Armed, times(4, {changed(20), "Confirming movement", 0, 20}), {{changed(20), "Alert recorded", 1, 20}},
             {{changed(20), "Alert recorded", 1, 20, 31s}}})},
      {"a motion rule repeats after its cooldown while the movement goes on",
       [](guardRule& r) { r.mode = "motion"; },
       {},
       join({Armed, {{changed(20), "Confirming movement", 0, 20}}, {{Still, "Confirming movement", 0, 20}},
             {{changed(20), "Confirming movement", 0, 20}}, {{Still, "Confirming movement", 0, 20}},
             {{changed(20), "Alert recorded", 1, 20}}, {{Still, "Alert recorded", 1, 20}},
             {{changed(20), "Alert recorded", 2, 20, 30s}}})},
      {"a motion rule compares frame to frame", [](guardRule& r) { r.mode = "motion"; }, {},
       join({Armed, {{changed(30), "Confirming movement", 0, 30}}, {{changed(30), "Armed", 0, 0}}})},
      {"a zone under a mask measures nothing", nullptr, {leftMask}, join({Armed, times(12, {changed(40), "Armed", 0, 0})})},
      {"uniform brightness is no change", nullptr, {}, join({Armed, times(6, {flatLuma(180), "Armed", 0, 0})})},
      {"no frame clears the confirmation",
       nullptr,
       {},
       join({Armed, times(2, {changed(20), "Confirming movement", 0, 20}), {{"", "Waiting for camera", 0, 20}},
             {{"", "Waiting for camera", 0, 20, 500ms, testing::MakeJpeg(1, 1) + std::string(2000, '\0')}},
             {{"", "Waiting for camera", 0, 20, 500ms, testing::MakeJpeg(5000, 8)}},
             {{"", "Waiting for camera", 0, 20, 500ms, lumaJpeg(changed(20)).substr(0, 5000)}},
             times(4, {changed(20), "Confirming movement", 0, 20}), {{changed(20), "Alert recorded", 1, 20}}})},
      {"a rule outside its window", [](guardRule& r) { r.start = "8:00";
         // The clock starts at noon, so this window is already over and arming does not begin.
         r.end = "9:00"; }, {},
       times(3, {Still, "Scheduled off"})},
      {"a disabled rule", [](guardRule& r) { r.enabled = false; }, {}, times(2, {Still, "Disabled"})},
  };
  for (const Case& c : cases) {
    guardRule rule = wholeDayRule();
    if (c.edit) c.edit(rule);
    Sampling s({rule}, c.masks);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // A step with neither image nor bytes is a pass without a picture. It cannot go through
      // pass(), because lumaJpeg() would index into an empty string.
      if (step.jpeg.empty() && step.luma.empty()) s.passWith("", step.advance);
      else if (!step.jpeg.empty()) s.passWith(step.jpeg, step.advance);
      else s.pass(step.luma, step.advance);
      const guardRuntime rt = s.runtime();
      EXPECT_EQ(rt.status, step.status) << c.name << ", pass " << i + 1;
      EXPECT_EQ(s.events(), step.events) << c.name << ", pass " << i + 1;
      if (step.change >= 0) EXPECT_EQ(rt.changePercent, step.change) << c.name << ", pass " << i + 1;
    }
  }
}

TEST(GuardSampling, AsksTheRecorderForAFreshGridPicture) {
  Sampling s;
  s.t += 500ms;
  s.f.now = s.t;
  // Called directly, because passWith() would drain the socket before the requests could be read.
  s.sampler->sample(s.t);
  EXPECT_EQ(s.socket.receive(), "grid-jpeg");
  EXPECT_EQ(s.socket.receive(), "main-jpeg") << "no frame yet: the main picture is asked for too";
  EXPECT_EQ(s.runtime().status, "Waiting for camera");
  s.pass(Still);
  EXPECT_EQ(s.runtime().status, ArmingText);
  EXPECT_EQ(s.sampler->ringSize("front"), 1u);
}

TEST(GuardSampling, PausedCamerasForgetTheirWorkButKeepTheReference) {
  Sampling s;
  s.arm();
  // Two of the five passes needed, so a confirmation is under way when the pause comes.
  s.passes(changed(20), 2);
  ASSERT_EQ(s.runtime().status, "Confirming movement");
  for (auto [marker, status] : {std::pair{"not-installed", "Not installed · Guard paused"},
                                std::pair{"video-loss", "Video unavailable · Guard paused"}}) {
    // The marker file alone pauses the camera, although a fresh and changed picture is there. It
    // is removed at the end of the round, so the second marker is tested by itself.
    s.f.file(s.dir + "/" + marker);
    s.pass(changed(20));
    guardRuntime rt = s.runtime();
    EXPECT_EQ(rt.status, status);
    EXPECT_EQ(rt.changePercent, 0);
    EXPECT_TRUE(rt.candidate.empty() && rt.previous.empty() && rt.stable == 0);
    EXPECT_EQ(rt.since, system_clock::time_point{});
    std::filesystem::remove(s.dir + "/" + marker);
  }
  // One pass is enough to tell: without its reference the rule would show the arming text and need
  // seven.
  s.pass(Still);
  EXPECT_EQ(s.runtime().status, "Armed") << "the reference of this window is kept";
}

TEST(GuardSampling, AReferenceThatCannotBeSavedIsTriedAgain) {
  Sampling s;
  // A directory in the state file's place makes every save fail.
  const std::string stateFile = s.f.stateDir + "/guard/state.json";
  std::filesystem::remove(stateFile);
  std::filesystem::create_directories(stateFile + "/blocked");
  // The first six passes only gather still frames and the seventh tries to save, hence a single
  // log line.
  const auto lines = testing::linesLoggedBy([&] { s.arm(); });
  EXPECT_EQ(s.runtime().status, "Could not save reference");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("save Guard reference: "), std::string::npos) << lines[0];
  {
    std::lock_guard lock(s.monitor->mu);
    // A reference that did not reach the disk must not stay in memory either, or the rule would go
    // on with one that a restart loses.
    EXPECT_EQ(s.monitor->state.references.count(ruleID(0)), 0u);
  }
  std::filesystem::remove_all(stateFile);
  s.pass(Still);
  EXPECT_EQ(s.runtime().status, "Armed") << "the next still pass saves it";
}

TEST(GuardSampling, AnIncidentThatCannotBeSavedIsTriedAgainWhileTheChangeLasts) {
  Sampling s;
  s.failEvents = true;
  s.arm();
  // A failed save must leave the rule untriggered. Otherwise it would count as having alerted, and
  // the pass after failEvents is cleared would record nothing.
  const auto lines = testing::linesLoggedBy([&] { s.passes(changed(20), 6); });
  EXPECT_EQ(s.runtime().status, "Alert could not be saved");
  ASSERT_EQ(lines.size(), 2u) << "passes 5 and 6 both try";
  EXPECT_NE(lines[0].find("save Guard event: disk full"), std::string::npos) << lines[0];
  s.failEvents = false;
  s.pass(changed(20));
  EXPECT_EQ(s.runtime().status, "Alert recorded");
  EXPECT_EQ(s.events(), 1u);
}

TEST(GuardSampling, RestartInsideTheWindow) {
  Sampling s;
  s.arm();
  s.passes(changed(20), 5);
  ASSERT_EQ(s.events(), 1u);

  s.restart();
  // The stored reference serves at once; the earlier incident keeps the object rule quiet
  // even past its cooldown.
  s.pass(changed(20), 31s);
  EXPECT_EQ(s.runtime().status, "Confirming movement");
  // The confirmation completes on the fourth of these passes, 2 s after the one above, and the
  // status says so, but the event count must stay at one.
  s.passes(changed(20), 8);
  EXPECT_EQ(s.runtime().status, "Alert recorded");
  EXPECT_EQ(s.events(), 1u);
  s.pass(Still, 31s);
  EXPECT_EQ(s.runtime().status, "Armed");
  s.passes(changed(20), 5);
  EXPECT_EQ(s.events(), 2u) << "settled below half the threshold, the next disturbance alerts";

  // A motion rule's earlier incident gives only its cooldown.
  {
    // The new mode is saved as well as set, because restart() reads the rules from disk and would
    // bring back the old one.
    std::lock_guard lock(s.monitor->mu);
    s.monitor->state.rules[0].mode = "motion";
    ASSERT_TRUE(s.monitor->persist());
  }
  s.restart();
  s.pass(Still);
  EXPECT_EQ(s.runtime().status, "Armed");
  EXPECT_FALSE(s.runtime().triggered);

  // The next window learns afresh.
  s.pass(Still, 24h);
  EXPECT_EQ(s.runtime().status, ArmingText);
}

TEST(GuardSampling, ClipsGatherSixSecondsOfFramesAndAtMostEightWait) {
  std::vector<guardRule> rules;
  // Nine rules that differ only in id and name alert on the same pass, one more than the number of
  // clips that may wait.
  for (int n = 0; n < 9; ++n) rules.push_back(wholeDayRule(n));
  Sampling s(rules);
  s.arm();
  s.passes(changed(20), 5);
  ASSERT_EQ(s.events(), 9u);
  ASSERT_EQ(s.sampler->pending().size(), 8u) << "the ninth incident has no clip";
  for (const auto& [id, clip] : s.sampler->pending()) {
    // Twelve passes have run, but the ring keeps the latest ten, ending with the frame that raised
    // the alert.
    EXPECT_EQ(clip.frames.size(), 10u) << "the ring";
    EXPECT_EQ(clip.camera, "front");
    EXPECT_EQ(clip.at, s.t);
  }
  const system_clock::time_point alert = s.t;
  // The eight clips finish together and six find room. The other two are refused, logged and
  // dropped: pending() is empty afterwards, so they are not held for another try.
  s.clipRoom = 6;
  const auto lines = testing::linesLoggedBy([&] { s.passes(changed(20), 12); });
  EXPECT_EQ(s.t - alert, 6s);
  EXPECT_TRUE(s.sampler->pending().empty());
  ASSERT_EQ(s.offered.size(), 6u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Guard incident clip queue is full") != l.npos; }),
            2);
  const guardClip& clip = s.offered[0];
  ASSERT_EQ(clip.frames.size(), 22u) << "10 before and with the alert, 12 in the 6 s after";
  // Index 9 is the alert frame, the last one from the ring. Equal pointers show that clips of the
  // same camera do not multiply the memory for pictures.
  EXPECT_EQ(clip.frames[9].get(), s.offered[1].frames[9].get()) << "frames are shared, not copied";
}

TEST(GuardSampling, RingsOfCamerasNoLongerVisitedAreDropped) {
  Sampling s;
  s.passes(Still, 12);
  EXPECT_EQ(s.sampler->ringSize("front"), 10u);
  {
    std::lock_guard lock(s.monitor->mu);
    // This is the camera's only rule, so the next pass has no reason to visit it.
    s.monitor->state.rules[0].enabled = false;
  }
  s.pass(Still);
  EXPECT_EQ(s.sampler->ringSize("front"), 0u);
  EXPECT_EQ(s.runtime().status, "Disabled");
}

// The detector is asked only once a change is confirmed. If it fails, the incident is still
// recorded, without a label; only an answer in which nothing matches holds it back.
TEST(GuardSampling, TheAIStage) {
  struct Case {
    const char* name;
    std::optional<std::vector<aiDetection>> answer;
    std::string status;
    std::size_t events;
    std::string label;
  } cases[] = {
      {"detector failed", std::nullopt, "Alert recorded", 1, ""},
      {"nothing matched", std::vector<aiDetection>{}, "Armed (AI filtered)", 0, ""},
      {"a match", std::vector<aiDetection>{{"person", 0.8, 0.1, 0.2, 0.3, 0.4}}, "Alert recorded", 1, "person"},
  };
  for (const Case& c : cases) {
    Sampling s({wholeDayRule()}, {}, true);
    s.ai.answer = c.answer;
    s.arm();
    s.passes(changed(20), 4);
    EXPECT_EQ(s.ai.runs, 0) << c.name;
    // Read before and after the pass, this clock brackets the call, so the deadline has to lie 2 s
    // after a moment inside it.
    const auto before = tasks::Clock::now();
    s.pass(changed(20));
    EXPECT_EQ(s.runtime().status, c.status) << c.name;
    EXPECT_EQ(s.events(), c.events) << c.name;
    ASSERT_EQ(s.ai.runs, 1) << c.name;
    ASSERT_TRUE(s.ai.deadlines[0]) << c.name;
    EXPECT_GE(*s.ai.deadlines[0], before + 2s) << c.name;
    EXPECT_LE(*s.ai.deadlines[0], tasks::Clock::now() + 2s) << c.name;
    if (c.label.empty()) {
      // Covers the failed detector too: its incident is saved, but an AI record needs a match.
      EXPECT_TRUE(s.ai.records.empty()) << c.name;
    } else {
      std::lock_guard lock(s.monitor->mu);
      const guardEvent& e = s.monitor->state.events.at(0);
      EXPECT_EQ(e.label, "person");
      EXPECT_EQ(e.confidence, 0.8);
      EXPECT_EQ(e.plate, "AB123");
      EXPECT_EQ(e.faceLabel, "Unknown Stranger");
      ASSERT_EQ(s.ai.records.size(), 1u);
      const aiEventRecord& r = s.ai.records[0];
      EXPECT_EQ(r.id, e.id);
      EXPECT_EQ(r.ruleId, ruleID(0));
      EXPECT_EQ(r.camera, "front");
      EXPECT_EQ(r.label, "person");
      EXPECT_EQ(r.x1, 0.1);
      EXPECT_EQ(r.y2, 0.4);
      EXPECT_EQ(r.plate, "AB123");
      EXPECT_EQ(r.faceLabel, "Unknown Stranger");
      EXPECT_EQ(r.retentionDays, 9);
      // Noon plus twelve passes of 500 ms, seven to arm and five to confirm.
      EXPECT_EQ(r.createdAt, "2026-03-02T12:00:06Z");
      EXPECT_NE(s.f.root.read("/state/guard/state.json").find(R"("plate":"AB123")"), std::string::npos)
          << "the enriched incident is saved";
    }
    if (c.status == "Armed (AI filtered)") {
      s.pass(changed(20));
      EXPECT_EQ(s.ai.runs, 2) << "the change still lasts, so the detector is asked again";
    }
  }
}

TEST(GuardSampling, TheLoopRunsUntilStopped) {
  testing::ScopedTimeZone utc("UTC");
  RuntimeFixture f;
  f.camera("front");
  auto monitor = guardMonitor::open(f.sys, f.stateDir);
  ASSERT_TRUE(monitor);
  {
    std::lock_guard lock(monitor->mu);
    monitor->state.rules = {wholeDayRule()};
  }
  // The camera never gets a picture here, so Waiting for camera is the status a pass leaves.
  guardSamplingLoop loop(guardSampler(monitor), 20ms);
  loop.start([&] { return f.sys.now(); });
  const auto until = std::chrono::steady_clock::now() + testing::scaled(10s);
  // A missing entry reads as empty text, so the same helper shows both that no pass has run yet
  // and that the entries were cleared.
  auto status = [&] {
    std::lock_guard lock(monitor->mu);
    auto it = monitor->runtime.find(ruleID(0));
    return it == monitor->runtime.end() ? std::string() : it->second.status;
  };
  while (status().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status(), "Waiting for camera");
  loop.stop();
  {
    std::lock_guard lock(monitor->mu);
    // Wipes what earlier passes left. The 60 ms that follow are three intervals, in which a loop
    // still running would write the status again.
    monitor->runtime.clear();
  }
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(status(), "") << "no pass after stop";
}

}  // namespace
}  // namespace vorn::backend
