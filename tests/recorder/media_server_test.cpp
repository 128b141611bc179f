#include "recorder/media_server.hpp"

#include <map>

#include <gtest/gtest.h>

#include "support/closed_port.hpp"
#include "support/media_server_standin.hpp"

namespace vorn::recorder {
namespace {
using namespace std::chrono_literals;

// The map is captured by value, so the function can outlive the argument. An unset variable reads
// as an empty string, the same as one set to nothing.
Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view k) {
    auto it = vars.find(std::string(k));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(MediaServerSettings, TrimmedWithDefaults) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* api;
    const char* rtsp;
  };
  // Blank values count as unset. Outer whitespace goes, and so do trailing slashes, even two of
  // them.
  const Case cases[] = {
      {{}, "http://127.0.0.1:1984", "127.0.0.1:8554"},
      {{{"VORN_GO2RTC_URL", "  "}, {"VORN_GO2RTC_RTSP", "\t"}}, "http://127.0.0.1:1984", "127.0.0.1:8554"},
      {{{"VORN_GO2RTC_URL", " http://10.0.0.2:1985/ "}}, "http://10.0.0.2:1985", "127.0.0.1:8554"},
      {{{"VORN_GO2RTC_URL", "http://h:1//"}, {"VORN_GO2RTC_RTSP", " h:9 "}}, "http://h:1", "h:9"},
  };
  for (const auto& c : cases) {
    auto env = envOf(c.env);
    EXPECT_EQ(go2rtcAPIURL(env), c.api);
    EXPECT_EQ(go2rtcRTSPHost(env), c.rtsp);
  }
}

TEST(MediaServerNames, StreamNamesAndReStreams) {
  EXPECT_EQ(go2rtcStreamName("door-2", "main"), "door-2_main");
  EXPECT_EQ(go2rtcStreamName("gate", "sub"), "gate_sub");
  // Each unsuitable character gives one underscore, even é with its two bytes in UTF-8. The three
  // after D are the space, the é and the one that joins "main".
  EXPECT_EQ(go2rtcStreamName("a.b/c_D é", "main"), "a_b_c_D___main");
  EXPECT_EQ(go2rtcRTSPURL("gate", "main", envOf({})), "rtsp://127.0.0.1:8554/gate_main");
  EXPECT_EQ(go2rtcRTSPURL("gate", "sub", envOf({{"VORN_GO2RTC_RTSP", "10.0.0.2:1"}})), "rtsp://10.0.0.2:1/gate_sub");
}

TEST(MediaServerClient, NotReadyWithoutAServer) {
  vorn::testing::ClosedPort closed;
  auto env = envOf({{"VORN_GO2RTC_URL", "http://" + closed.address()}});
  auto ctx = tasks::Context::background();
  // A refused port answers at once; the margins stay far from the 2 s and 3 s an exchange
  // may take, so only a wait on one of those fails them, not a loaded machine.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(go2rtcReady(ctx, env));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_FALSE(go2rtcReady(ctx, envOf({{"VORN_GO2RTC_URL", "http://127.0.0.1"}})));  // no port
  // An address that can't be used means not ready, the same answer as a refused connection.
  EXPECT_FALSE(go2rtcReady(ctx, envOf({{"VORN_GO2RTC_URL", "::"}})));
  // Removal with nothing listening returns quickly and sends nothing.
  t0 = std::chrono::steady_clock::now();
  go2rtcRemoveStreams("gate", env);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST(MediaServerClient, RegistersAndRemovesAndCountsOnly2xx) {
  vorn::testing::MediaServerStandin server(200);
  ASSERT_TRUE(server.start()) << server.failure();
  // The extra slash must be trimmed before the path is added, or the recorded path would not be
  // /api/streams.
  auto env = envOf({{"VORN_GO2RTC_URL", server.url() + "/"}});
  auto ctx = tasks::Context::background();
  ASSERT_TRUE(go2rtcReady(ctx, env));

  // Chosen to break careless escaping: a bare & would split the query in the middle of the
  // password, and decoding once too often would turn %40 into @.
  const std::string src = "rtsp://admin:p%40ss w&rd@10.0.0.5:554/Streaming/Channels/101?x=1&y=2";
  EXPECT_TRUE(go2rtcRegisterStream(ctx, "gate_main", src, env).ok());
  struct Case {
    int status;
    bool registered;
  };
  // 299 and 300 lie on either side of the upper limit, so a redirect counts as a failure.
  for (Case c : {Case{201, true}, Case{299, true}, Case{300, false}, Case{404, false}, Case{500, false}}) {
    server.setStatus(c.status);
    EXPECT_EQ(go2rtcRegisterStream(ctx, "gate_sub", src, env).ok(), c.registered) << c.status;
  }
  server.setStatus(200);
  go2rtcRemoveStreams("gate", env);

  auto calls = server.calls();
  // One registration, five in the loop and two removals make 8, which puts the removals at 6 and
  // 7. The readiness check is not among them, and a refused registration is not retried, or the
  // count would be higher.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].path, "/api/streams");
  EXPECT_EQ(calls[0].name, "gate_main");
  EXPECT_EQ(calls[0].src, src);  // the full address, login included, survives the escaping
  EXPECT_EQ(calls[6].method, "DELETE");
  // A removal names the stream in src, where a registration carries the camera address, and leaves
  // name empty.
  EXPECT_EQ(calls[6].src, "gate_main");
  EXPECT_EQ(calls[6].name, "");
  EXPECT_EQ(calls[7].method, "DELETE");
  EXPECT_EQ(calls[7].src, "gate_sub");
}

TEST(MediaServerClient, RegistrationFailsWhenNothingAnswers) {
  vorn::testing::ClosedPort closed;
  auto env = envOf({{"VORN_GO2RTC_URL", "http://" + closed.address()}});
  // Here the connection itself fails, so there is no status to judge.
  EXPECT_FALSE(go2rtcRegisterStream(tasks::Context::background(), "gate_main", "rtsp://x/", env).ok());
}

}  // namespace
}  // namespace vorn::recorder
