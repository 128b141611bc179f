#include "recorder/video_loss.hpp"

#include <gtest/gtest.h>

#include "recorder_fixture.hpp"
#include "support/isapi_standin.hpp"

namespace vorn::recorder {
namespace {
using namespace std::chrono_literals;
using Step = InputSignalState::Step;

const InputReading Lost{true, true, false};
const InputReading Present{false, true, false};
const InputReading Unknown{false, false, false};
const InputReading Unsupported{false, false, true};

TEST(InputSignalState, CountsAnswersInARow) {
  struct Case {
    const char* name;
    std::vector<InputReading> readings;  // 10 s apart
    std::vector<Step> steps;
    bool lostAfter;
  };
  const Case cases[] = {
      {"three lost", {Lost, Lost, Lost}, {Step::None, Step::None, Step::Lose}, true},
      {"present in between resets", {Lost, Lost, Present, Lost, Lost}, {Step::None, Step::None, Step::None, Step::None, Step::None}, false},
      {"unknown in between resets", {Lost, Lost, Unknown, Lost, Lost}, {Step::None, Step::None, Step::None, Step::None, Step::None}, false},
      {"two present return", {Lost, Lost, Lost, Present, Present}, {Step::None, Step::None, Step::Lose, Step::None, Step::Return}, false},
      {"present then unknown keeps lost", {Lost, Lost, Lost, Present, Unknown, Present}, {Step::None, Step::None, Step::Lose, Step::None, Step::None, Step::None}, true},
      {"lost again while lost", {Lost, Lost, Lost, Lost, Present, Lost}, {Step::None, Step::None, Step::Lose, Step::None, Step::None, Step::None}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tasks::Clock::time_point t{};
    InputSignalState s(t, 120s);
    for (size_t i = 0; i < c.readings.size(); i++) {
      t += 10s;
      Step step = s.observe(c.readings[i], t);
      EXPECT_EQ(step, c.steps[i]) << "reading " << i;
      if (step == Step::Lose) s.confirmLost();
    }
    EXPECT_EQ(s.lost(), c.lostAfter);
  }
}

TEST(InputSignalState, MarkerThatCannotBeWrittenIsTriedAgain) {
  tasks::Clock::time_point t{};
  InputSignalState s(t, 120s);
  EXPECT_EQ(s.observe(Lost, t += 10s), Step::None);
  EXPECT_EQ(s.observe(Lost, t += 10s), Step::None);
  EXPECT_EQ(s.observe(Lost, t += 10s), Step::Lose);  // write failed: no confirmLost
  EXPECT_FALSE(s.lost());
  EXPECT_EQ(s.observe(Lost, t += 10s), Step::Lose);
  s.confirmLost();
  EXPECT_TRUE(s.lost());
}

TEST(InputSignalState, SilentDvrReleasesALostStateAfter120s) {
  tasks::Clock::time_point t{};
  InputSignalState s(t, 120s);
  for (int i = 0; i < 3; i++) s.observe(Lost, t += 10s);
  s.confirmLost();
  const auto lastKnown = t;
  // 120 s without a known answer is not yet "more than" 120 s.
  EXPECT_EQ(s.observe(Unknown, lastKnown + 60s), Step::None);
  EXPECT_EQ(s.observe(Unknown, lastKnown + 120s), Step::None);
  EXPECT_TRUE(s.lost());
  EXPECT_EQ(s.observe(Unknown, lastKnown + 121s), Step::Release);
  EXPECT_FALSE(s.lost());
  // A present state is never released, and a fresh start counts from its start time.
  InputSignalState fresh(t, 120s);
  EXPECT_EQ(fresh.observe(Unknown, t + 500s), Step::None);
}

TEST(InputSignalState, PollingIntervals) {
  VideoLossTiming timing;
  EXPECT_EQ(timing.poll, 10s);
  EXPECT_EQ(timing.unsupportedPoll, 300s);
  EXPECT_EQ(timing.release, 120s);
  EXPECT_EQ(timing.port, 80);
  tasks::Clock::time_point t{};
  InputSignalState s(t, 120s);
  EXPECT_EQ(s.nextWait(Unsupported, timing), 300s);
  EXPECT_EQ(s.nextWait(Unknown, timing), 10s);
  EXPECT_EQ(s.nextWait(Present, timing), 10s);
  for (int i = 0; i < 3; i++) s.observe(Lost, t += 10s);
  s.confirmLost();
  EXPECT_EQ(s.nextWait(Unsupported, timing), 10s);  // while lost, keep asking
}

std::string list(const std::string& channels) {
  return "<?xml version=\"1.0\"?><VideoInputChannelList xmlns=\"urn:x\">" + channels + "</VideoInputChannelList>";
}
std::string channel(const std::string& id, const std::string& desc) {
  return "<VideoInputChannel><id>" + id + "</id><resDesc>" + desc + "</resDesc></VideoInputChannel>";
}

TEST(ParseInputSignal, MeaningOfResDesc) {
  struct Case {
    const char* name;
    std::string body;
    int channel;
    InputReading want;
  };
  const Case cases[] = {
      {"no video", list(channel("5", "NO VIDEO")), 5, Lost},
      {"no signal in lower case", list(channel("5", "  no signal \n")), 5, Lost},
      {"video loss", list(channel("5", "Video Loss")), 5, Lost},
      {"resolution", list(channel("5", "1920*1080P25")), 5, Present},
      {"n/a", list(channel("5", "N/A")), 5, Unknown},
      {"unknown", list(channel("5", "unknown")), 5, Unknown},
      {"empty", list(channel("5", "")), 5, Unknown},
      {"first match wins", list(channel("5", "NO VIDEO") + channel("5", "1080P")), 5, Lost},
      {"other channels only", list(channel("1", "NO VIDEO") + channel("50", "NO VIDEO")), 5, Unknown},
      {"id with spaces", list(channel(" 5 ", "NO VIDEO")), 5, Lost},
      {"bad id fails the answer", list(channel("x", "") + channel("5", "NO VIDEO")), 5, Unknown},
      {"prefixed root", "<h:VideoInputChannelList xmlns:h=\"urn:h\"><h:VideoInputChannel><h:id>2</h:id><h:resDesc>NO VIDEO</h:resDesc></h:VideoInputChannel></h:VideoInputChannelList>", 2, Lost},
      {"other root", "<ResponseStatus><id>5</id></ResponseStatus>", 5, Unknown},
      {"not xml", "NO VIDEO", 5, Unknown},
      {"cut short", list(channel("5", "NO VIDEO")).substr(0, 70), 5, Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseInputSignal(c.body, c.channel);
    EXPECT_EQ(r.lost, c.want.lost);
    EXPECT_EQ(r.known, c.want.known);
    EXPECT_FALSE(r.unsupported);
  }
}

TEST(VideoLossMonitor, AddressDecidesWhetherAndWhereToAsk) {
  struct Case {
    const char* address;
    int channel;
    const char* statusURL;
  };
  const Case cases[] = {
      {"rtsp://admin:pw@nvr:554/Streaming/Channels/501", 5, "http://nvr:80/ISAPI/System/Video/inputs/channels"},
      {"rtsp://admin:pw@nvr/Streaming/channels/1202/", 12, "http://nvr:80/ISAPI/System/Video/inputs/channels"},
      {"rtsp://admin:pw@[fd00::5]:554/h264/ch3/main/av_stream", 3, "http://[fd00::5]:80/ISAPI/System/Video/inputs/channels"},
      {"rtsp://admin:pw@nvr/live", 0, "http://nvr:80/ISAPI/System/Video/inputs/channels"},
      {"rtsp://admin:pw@nvr/cam/realmonitor?channel=2", 0, "http://nvr:80/ISAPI/System/Video/inputs/channels"},
  };
  for (const auto& c : cases) {
    auto u = url::Parse(c.address);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(monitorChannel(*u), c.channel) << c.address;
    EXPECT_EQ(inputStatusURL(*u, 80), c.statusURL) << c.address;
  }
}

TEST(VideoLossMonitor, NoMonitorWithoutLoginOrChannel) {
  recorder::testing::RecorderRoot root(false);
  for (const char* address : {"rtsp://nvr/Streaming/Channels/101", "rtsp://admin:pw@nvr/live"}) {
    root.tmp().write("/run/korvel-vorn-camera-front/video-loss", "");
    auto signal = startSignalMonitor(tasks::Context::background(), *url::Parse(address), root.live());
    EXPECT_FALSE(signal.enabled()) << address;
    EXPECT_FALSE(signal.lost());
    EXPECT_FALSE(root.liveHas("video-loss")) << "removed at start";
  }
}

class MonitorAgainstDvr : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dvr.start()) << dvr.failure(); }
  CameraSignal start(const std::string& login = "admin:camera-pass") { return start(login, timing()); }
  CameraSignal start(const std::string& login, const VideoLossTiming& t) {
    auto address = url::Parse("rtsp://" + login + "@127.0.0.1:554/Streaming/Channels/101");
    return startSignalMonitor(tasks::Context::background(), *address, root.live(), t);
  }
  VideoLossTiming timing() const {
    VideoLossTiming t;
    t.port = dvr.port();
    t.poll = 100ms;
    t.unsupportedPoll = 2s;
    t.release = 1s;
    return t;
  }
  recorder::testing::RecorderRoot root{false};
  recorder::testing::LogLines logs;
  vorn::testing::IsapiStandin dvr;
};

TEST_F(MonitorAgainstDvr, PausesOnThreeLostAnswersAndResumesOnTwoPresent) {
  dvr.setResDesc(1, "NO VIDEO");
  auto signal = start();
  ASSERT_TRUE(signal.enabled());
  ASSERT_TRUE(recorder::testing::eventually(15s, [&] { return signal.lost(); }));
  EXPECT_GE(dvr.answered(), 3);
  EXPECT_TRUE(root.liveHas("video-loss"));
  EXPECT_EQ(dvr.lastTarget(), "/ISAPI/System/Video/inputs/channels");
  EXPECT_TRUE(logs.contains("DVR reports video loss; recording paused until the input returns"));

  int before = dvr.answered();
  dvr.setResDesc(1, "1920*1080P25");
  ASSERT_TRUE(recorder::testing::eventually(15s, [&] { return !signal.lost(); }));
  EXPECT_GE(dvr.answered() - before, 2);
  EXPECT_FALSE(root.liveHas("video-loss"));
  EXPECT_TRUE(logs.contains("DVR video input returned; recording resumed"));
  signal.close();
}

TEST_F(MonitorAgainstDvr, SilentDvrReleasesWithoutLogLine) {
  dvr.setResDesc(1, "NO VIDEO");
  auto signal = start();
  ASSERT_TRUE(recorder::testing::eventually(15s, [&] { return signal.lost(); }));
  dvr.setStatus(500);  // answers, but nothing known
  ASSERT_TRUE(recorder::testing::eventually(15s, [&] { return !signal.lost(); }));
  EXPECT_FALSE(root.liveHas("video-loss"));
  EXPECT_FALSE(logs.contains("DVR video input returned"));
}

TEST_F(MonitorAgainstDvr, WrongLoginIsAskedRarely) {
  auto signal = start("admin:wrong");
  ASSERT_TRUE(recorder::testing::eventually(15s, [&] { return dvr.requests() >= 1; }));
  std::this_thread::sleep_for(1s);
  // With a 100 ms poll, a refused login would be asked ten times a second.
  EXPECT_LE(dvr.requests(), 2 * 2);  // one question, each a challenge and a refused answer
  EXPECT_EQ(dvr.answered(), 0);
  EXPECT_FALSE(signal.lost());
}

TEST_F(MonitorAgainstDvr, CloseEndsTheMonitorPromptly) {
  // A minute between questions: only a close that wakes the wait ends it well before that.
  auto slow = timing();
  slow.poll = 60s;
  auto signal = start("admin:camera-pass", slow);
  ASSERT_TRUE(recorder::testing::eventually(15s, [&] { return dvr.answered() >= 1; }));
  auto t0 = std::chrono::steady_clock::now();
  signal.close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  int after = dvr.requests();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dvr.requests(), after);
}

TEST_F(MonitorAgainstDvr, ProbeAsksOnce) {
  auto address = *url::Parse("rtsp://admin:camera-pass@127.0.0.1/Streaming/Channels/101");
  auto ctx = tasks::Context::background();
  EXPECT_EQ(ProbeInputSignal(ctx, address, 1, dvr.port()), std::make_pair(false, true));
  dvr.setResDesc(1, "NO SIGNAL");
  EXPECT_EQ(ProbeInputSignal(ctx, address, 1, dvr.port()), std::make_pair(true, true));
  EXPECT_EQ(ProbeInputSignal(ctx, address, 2, dvr.port()), std::make_pair(false, false));
  int asked = dvr.requests();
  EXPECT_EQ(ProbeInputSignal(ctx, address, 0, dvr.port()), std::make_pair(false, false));
  EXPECT_EQ(ProbeInputSignal(ctx, *url::Parse("rtsp://127.0.0.1/Streaming/Channels/101"), 1, dvr.port()),
            std::make_pair(false, false));
  EXPECT_EQ(dvr.requests(), asked);
}

}  // namespace
}  // namespace vorn::recorder
