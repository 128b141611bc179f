#include "backend/cameras/camera_probe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "files/read_file.hpp"
#include "platform/paths.hpp"
#include "support/closed_port.hpp"
#include "support/recording_writer.hpp"
#include "support/rtsp_camera.hpp"
#include "support/scripted_rtsp.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using testing::RecordingWriter;
using testing::RtspRequest;
using testing::ScriptedRtsp;

// Error output as the installed ffmpeg wrote it against the camera stand-in (trimmed).
constexpr std::string_view WrongPasswordTrace =
    "[tcp @ 0x55] Starting connection attempt to 127.0.0.1 port 44443\n"
    "OPTIONS rtsp://127.0.0.1:44443/Streaming/channels/101 RTSP/1.0\r\n"
    "CSeq: 1\r\n"
    "[rtsp @ 0x55] line='RTSP/1.0 200 OK'\n"
    "DESCRIBE rtsp://127.0.0.1:44443/Streaming/channels/101 RTSP/1.0\r\n"
    "[rtsp @ 0x55] line='RTSP/1.0 401 Unauthorized'\n"
    "DESCRIBE rtsp://127.0.0.1:44443/Streaming/channels/101 RTSP/1.0\r\n"
    "[rtsp @ 0x55] line='RTSP/1.0 401 Unauthorized'\n"
    "rtsp://admin:bad@127.0.0.1:44443/Streaming/channels/101: Server returned 401 Unauthorized (authorization failed)\n";
constexpr std::string_view WrongPathTrace =
    "OPTIONS rtsp://127.0.0.1:44443/nope RTSP/1.0\n"
    "[rtsp @ 0x55] line='RTSP/1.0 200 OK'\n"
    "DESCRIBE rtsp://127.0.0.1:44443/nope RTSP/1.0\n"
    "[rtsp @ 0x55] line='RTSP/1.0 404 Not Found'\n"
    "rtsp://admin:pw@127.0.0.1:44443/nope: Server returned 404 Not Found\n";
constexpr std::string_view UnmatchedTrace =
    "OPTIONS rtsp://10.0.0.5:554/a RTSP/1.0\n"
    "[rtsp @ 0x55] line='RTSP/1.0 200 OK'\n"
    "DESCRIBE rtsp://10.0.0.5:554/a RTSP/1.0\n"
    "[rtsp @ 0x55] line='RTSP/1.0 500 Internal Server Error'\n"
    "rtsp://10.0.0.5:554/a: Server returned 5XX Server Error reply\n";

constexpr const char* Login = "The camera rejected the RTSP login. Check the camera or DVR username and password.";
constexpr const char* Denied = "The camera denied access to this RTSP stream. Check this account's Live View permission.";
constexpr const char* NotFound = "The camera did not find this stream. Check the channel and RTSP path or try the sub stream.";
constexpr const char* Refused = "The camera refused the connection. Check its RTSP port and whether RTSP is enabled.";
constexpr const char* TimedOut =
    "The RTSP connection timed out. Check that this channel has a picture on the DVR and try the sub stream.";
constexpr const char* NoVideo = "The RTSP session opened without a video track. Check that this channel is enabled on the DVR.";
constexpr const char* Engine = "The Vorn OS video engine could not start this stream. Check System Health.";
constexpr const char* InTime =
    "Vorn did not get a video frame in time. Check that this channel has a picture on the DVR and try the sub stream.";
constexpr const char* NoFrame =
    "The RTSP session ended before a video frame arrived. Check the channel has a picture on the DVR.";
constexpr const char* NoEngine = "Vorn OS could not start its video engine. Check that FFmpeg is installed and available.";

TEST(StreamFailure, SentenceForEachWayARunEnds) {
  using End = ProbeRunError::End;
  const std::optional<Error> alive;
  const std::optional<Error> deadline = Error("context deadline exceeded", &tasks::DeadlineExceeded);
  const std::optional<Error> canceled = Error("context canceled", &tasks::Canceled);
  struct Case {
    const char* name;
    std::optional<Error> ctx;
    ProbeRunError run;
    std::string want;
  };
  const Case cases[] = {
      {"captured wrong password", alive, {End::Exited, 1, std::string(WrongPasswordTrace)}, Login},
      {"captured wrong path", alive, {End::Exited, 1, std::string(WrongPathTrace)}, NotFound},
      {"method failed form", alive, {End::Exited, 1, "method DESCRIBE failed: 403 Forbidden"}, Denied},
      {"upper case is folded", alive, {End::Exited, 1, "CONNECTION REFUSED"}, Refused},
      {"401 row before timed out", alive, {End::Exited, 1, "Server returned 401\nConnection timed out"}, Login},
      {"killed at the deadline with timed out", deadline, {End::Exited, -1, "Connection timed out"}, TimedOut},
      {"network unreachable", alive, {End::Exited, 1, "Network is unreachable"},
       "Vorn OS could not reach this camera from its network. Check the camera and Vorn OS network connections."},
      {"no video stream", alive, {End::Exited, 1, "Stream map '0:v:0' matches no streams."}, NoVideo},
      {"whitelist", alive, {End::Exited, 1, "Protocol 'udp' not on whitelist 'rtsp,tcp'!"}, Engine},
      {"shared libraries", alive, {End::Exited, 127, "error while loading shared libraries: libavcodec.so"}, Engine},
      {"codec parameters", alive, {End::Exited, 1, "Could not find codec parameters for stream 0"},
       "Vorn OS reached the stream but could not decode its video. Try the DVR's H.264 profile."},
      {"memory", alive, {End::Exited, 1, "Cannot allocate memory"},
       "Vorn OS could not allocate resources to decode this stream."},
      {"deadline without matching text", deadline, {End::Exited, -1, "nothing useful"}, InTime},
      {"deadline before start", deadline, {End::Unknown, -1, ""}, InTime},
      {"missing program", alive, {End::NotStarted, -1, ""}, NoEngine},
      {"no exit information", canceled, {End::Unknown, -1, ""}, "Vorn OS could not complete the video check."},
      {"unmatched exit with trace", alive, {End::Exited, 1, std::string(UnmatchedTrace)},
       "Vorn OS could not open the video stream (exit 1). RTSP: OPTIONS 200 \u2192 DESCRIBE 500"},
      {"unmatched exit without trace", alive, {End::Exited, 1, "something else"},
       "Vorn OS could not open the video stream (exit 1). No RTSP response was captured."},
      {"canceled probe ended by signal", canceled, {End::Exited, -1, ""},
       "Vorn OS could not open the video stream (exit -1). No RTSP response was captured."},
  };
  for (const Case& c : cases) EXPECT_EQ(streamFailure(c.ctx, c.run), c.want) << c.name;
}

// Error output recorded from Debian's ffmpeg 5.1 with the probe's own arguments: against a
// peer whose DESCRIBE 200 describes audio only (PLAY without a session then answers 454),
// and against a peer that accepts the connection and never answers.
std::string recordedStderr(std::string_view name) {
  auto text = files::ReadFile(std::string(VORN_SOURCE_DIR) + "/tests/backend/fixture/ffmpeg/" + std::string(name), 1 << 20);
  EXPECT_TRUE(text) << name;
  return text ? *text : "";
}

TEST(StreamFailure, RecordedFfmpegOutput) {
  using End = ProbeRunError::End;
  EXPECT_EQ(streamFailure(std::nullopt, {End::Exited, 1, recordedStderr("audio-only-stream.stderr")}), NoVideo);
  EXPECT_EQ(streamFailure(std::nullopt, {End::Exited, 1, recordedStderr("silent-server.stderr")}), TimedOut);
  // A described session with video that fails later is not taken for one without video.
  const std::string withVideo = "[rtsp @ 0x55] sdp: m='audio 0 RTP/AVP 0'\n[rtsp @ 0x55] sdp: m='video 0 RTP/AVP 96'\n"
                                "[rtsp @ 0x55] method PLAY failed: 454 Session Not Found\n";
  EXPECT_EQ(streamFailure(std::nullopt, {End::Exited, 1, withVideo}),
            "Vorn OS could not open the video stream (exit 1). No RTSP response was captured.");
}

TEST(RtspStatusTrace, PairsRequestsWithTheirStatus) {
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "OPTIONS * RTSP/1.0\nline='RTSP/1.0 " + std::to_string(200 + i) + " OK'\n";
  struct Case {
    const char* name;
    std::string errorOutput;
    std::string want;
  };
  const Case cases[] = {
      {"captured wrong password", std::string(WrongPasswordTrace),
       "RTSP: OPTIONS 200 \u2192 DESCRIBE 401 \u2192 DESCRIBE 401"},
      {"nothing", "", "No RTSP response was captured."},
      {"nine pairs keep eight", nine,
       "RTSP: OPTIONS 200 \u2192 OPTIONS 201 \u2192 OPTIONS 202 \u2192 OPTIONS 203 \u2192 OPTIONS 204 \u2192 "
       "OPTIONS 205 \u2192 OPTIONS 206 \u2192 OPTIONS 207"},
      {"status before any request", "line='RTSP/1.0 200 OK'\nSETUP rtsp://a/b RTSP/1.0\nline='RTSP/1.0 461 x'\n",
       "RTSP: SETUP 461"},
      {"two requests in a row keep the second", "OPTIONS rtsp://a RTSP/1.0\nPLAY rtsp://a RTSP/1.0\nline='RTSP/1.0 200'\n",
       "RTSP: PLAY 200"},
      {"status without a request after a pair", "PLAY rtsp://a RTSP/1.0\nline='RTSP/1.0 200 OK'\nline='RTSP/1.0 500 x'\n",
       "RTSP: PLAY 200"},
      {"not a request line", "GET_PARAMETER rtsp://a RTSP/1.0\nline='RTSP/1.0 200 OK'\n", "No RTSP response was captured."},
      {"status needs a space or quote after it", "PLAY rtsp://a RTSP/1.0\nline='RTSP/1.0 2000'\n",
       "No RTSP response was captured."},
  };
  for (const Case& c : cases) EXPECT_EQ(rtspStatusTrace(c.errorOutput), c.want) << c.name;
}

TEST(ProbeCameraFrame, ArgumentsCarryTheCanonicalURL) {
  auto u = url::Parse("RTSP://us%20er:p@ss@10.0.0.5:554/Streaming/channels/101");
  ASSERT_TRUE(u);
  const std::vector<std::string> want = {
      "-nostdin", "-hide_banner", "-loglevel", "trace", "-filter_threads", "1", "-progress", "pipe:1",
      "-protocol_whitelist", "rtsp,tcp", "-rtsp_transport", "tcp", "-timeout", "8000000",
      "-allowed_media_types", "video", "-threads", "1", "-f", "rtsp",
      "-i", "rtsp://us%20er:p%40ss@10.0.0.5:554/Streaming/channels/101",
      "-map", "0:v:0", "-an", "-frames:v", "1", "-f", "null", "-"};
  EXPECT_EQ(probeArguments(*u), want);
}

std::string probe(const std::string& text, tasks::Clock::duration limit = 12s) {
  auto u = url::Parse(text);
  EXPECT_TRUE(u);
  return probeCameraFrame(tasks::Context().withTimeout(limit), platform::System::production(), *u);
}

TEST(ProbeCameraFrame, AgainstTheCameraStandIn) {
  testing::RtspCamera cam;
  ASSERT_TRUE(cam.start()) << cam.failure();
  EXPECT_EQ(probe(cam.url("/Streaming/channels/101")), "");
  EXPECT_EQ(probe(cam.url("/Streaming/channels/102")), "");
  EXPECT_EQ(probe(cam.url("/Streaming/channels/101", false)), Login);
  EXPECT_EQ(probe("rtsp://admin:wrong@127.0.0.1:" + std::to_string(cam.port()) + "/Streaming/channels/101"), Login);
  EXPECT_EQ(probe(cam.url("/Streaming/channels/999")), NotFound);
  testing::ClosedPort closed;
  EXPECT_EQ(probe("rtsp://127.0.0.1:" + std::to_string(closed.port()) + "/x"), Refused);
}

std::optional<std::string> camera(const RtspRequest& r, std::string_view describeStatus, bool video) {
  if (r.method == "OPTIONS")
    return ScriptedRtsp::reply(r, "RTSP/1.0 200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n");
  if (r.method == "DESCRIBE") {
    if (describeStatus != "RTSP/1.0 200 OK") return ScriptedRtsp::reply(r, describeStatus);
    return ScriptedRtsp::reply(r, describeStatus, "Content-Base: rtsp://127.0.0.1/s/\r\n", ScriptedRtsp::sdp(video));
  }
  if (r.method == "SETUP")
    return ScriptedRtsp::reply(r, "RTSP/1.0 200 OK", "Session: 12345678\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  if (r.method == "PLAY") return ScriptedRtsp::reply(r, "RTSP/1.0 200 OK", "Session: 12345678\r\n");
  return std::nullopt;
}

TEST(ProbeCameraFrame, AgainstTheScriptedPeer) {
  ScriptedRtsp forbidden([](const RtspRequest& r) { return camera(r, "RTSP/1.0 403 Forbidden", true); });
  EXPECT_EQ(probe(forbidden.url("/s", "admin", "pw")), Denied);

  ScriptedRtsp audio([](const RtspRequest& r) { return camera(r, "RTSP/1.0 200 OK", false); });
  EXPECT_EQ(probe(audio.url("/s")), NoVideo);

  // The connection closes at PLAY, before any media.
  ScriptedRtsp closes([](const RtspRequest& r) -> std::optional<std::string> {
    if (r.method == "PLAY") return std::nullopt;
    return camera(r, "RTSP/1.0 200 OK", true);
  });
  EXPECT_EQ(probe(closes.url("/s")),
            "Vorn OS could not open the video stream (exit 1). RTSP: OPTIONS 200 \u2192 DESCRIBE 200 \u2192 SETUP 200");

  // A camera that keeps to the protocol: PLAY without a session set up is 454.
  ScriptedRtsp audioOnly([](const RtspRequest& r) -> std::optional<std::string> {
    if (r.method == "PLAY" && r.text.find("\r\nSession:") == std::string::npos)
      return ScriptedRtsp::reply(r, "RTSP/1.0 454 Session Not Found");
    return camera(r, "RTSP/1.0 200 OK", false);
  });
  EXPECT_EQ(probe(audioOnly.url("/s")), NoVideo);

  // Accepted, then silence: ffmpeg's own 8 s socket time-out ends the run first.
  ScriptedRtsp mute([](const RtspRequest&) -> std::optional<std::string> { return std::string(); });
  EXPECT_EQ(probe(mute.url("/s"), 60s), TimedOut);

  // Nothing ever answers: the probe's own deadline ends it.
  ScriptedRtsp silent([](const RtspRequest&) -> std::optional<std::string> { return std::string(); });
  EXPECT_EQ(probe(silent.url("/s"), 1500ms), InTime);
}

TEST(ProbeCameraFrame, FakeEngines) {
  testing::TempRoot root;
  auto sys = root.system();
  auto u = url::Parse("rtsp://10.0.0.5:554/a");
  ASSERT_TRUE(u);
  EXPECT_EQ(probeCameraFrame(tasks::Context(), sys, *u), NoEngine);

  testing::FakeProgram ffmpeg(root, platform::paths::Ffmpeg, "printf 'frame=0\\nfps=0.0\\nprogress=end\\n'");
  EXPECT_EQ(probeCameraFrame(tasks::Context(), sys, *u), NoFrame);
  ffmpeg.setBody("printf 'frame=x\\n  frame= 2 \\n'");
  EXPECT_EQ(probeCameraFrame(tasks::Context(), sys, *u), "");
}

struct RouteAnswer {
  int status;
  std::string body;
};

RouteAnswer post(const http::Handler& h, std::string body, bool local = true) {
  http::Request r("POST", "/api/cameras/test-stream");
  r.setRemoteAddr(local ? "127.0.0.1:5000" : "192.168.1.9:5000");
  r.setHost("127.0.0.1:8787");
  r.headers().set("Host", "127.0.0.1:8787");
  r.headers().set("Origin", "http://127.0.0.1:8787");
  r.setBody(std::move(body));
  RecordingWriter w;
  h(w, r);
  EXPECT_EQ(w.sent().get("Cache-Control"), "no-store");
  return {w.status(), w.body};
}

std::string rtspBody(std::string_view u) { return R"({"rtsp":")" + std::string(u) + R"("})"; }

TEST(LocalCameraStream, ChecksTheURLBeforeProbing) {
  testing::TempRoot root;
  auto sys = root.system();
  testing::FakeProgram ffmpeg(root, platform::paths::Ffmpeg, "echo frame=1");
  auto h = GuardedRoute(CameraProbeRows().front().access, localCameraStream(sys));

  const std::string bad = "Enter a complete RTSP URL.\n";
  const std::string notPrivate = "Use a private camera IP address to test playback.\n";
  const std::string ok = "Vorn received video from this stream. Save the camera and approve setup to add it to Live View.";
  std::string at2048 = "rtsp://10.0.0.5/";
  at2048 += std::string(2048 - at2048.size(), 'a');
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"login inside", rtspBody("rtsp://admin:pw@192.168.1.20:554/ch1"), 200, ok},
      {"scheme case", rtspBody("RTSP://172.16.0.9/x"), 200, ok},
      {"unique-local ipv6", rtspBody("rtsp://[fd00::5]:554/x"), 200, ok},
      {"exactly 2048 bytes", rtspBody(at2048), 200, ok},
      {"2049 bytes", rtspBody(at2048 + "a"), 400, bad},
      {"trailing space", rtspBody("rtsp://10.0.0.5/x "), 400, bad},
      {"tab", rtspBody("rtsp://10.0.0.5/\\tx"), 400, bad},
      {"no-break space", rtspBody("rtsp://10.0.0.5/\u00a0x"), 400, bad},
      {"c1 control", rtspBody("rtsp://10.0.0.5/\\u0085x"), 400, bad},
      {"extra key", R"({"rtsp":"rtsp://10.0.0.5/x","name":"a"})", 400, bad},
      {"not json", "rtsp://10.0.0.5/x", 400, bad},
      {"http scheme", rtspBody("http://10.0.0.5/x"), 400, bad},
      {"fragment", rtspBody("rtsp://10.0.0.5/x#f"), 400, bad},
      {"not a url", rtspBody("rtsp://10.0.0.5:port/x"), 400, bad},
      {"host name", rtspBody("rtsp://camera.local/x"), 400, notPrivate},
      {"public address", rtspBody("rtsp://8.8.8.8/x"), 400, notPrivate},
      {"link-local with zone", rtspBody("rtsp://[fe80::1%25eth0]/x"), 400, notPrivate},
      {"unique-local with zone", rtspBody("rtsp://[fd00::1%25eth0]/x"), 400, notPrivate},
      {"loopback", rtspBody("rtsp://127.0.0.1/x"), 400, notPrivate},
  };
  for (const Case& c : cases) {
    RouteAnswer a = post(h, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer) << c.name;
  }
  auto calls = ffmpeg.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0][21], "rtsp://admin:pw@192.168.1.20:554/ch1");
  EXPECT_EQ(calls[1][21], "rtsp://172.16.0.9/x");

  RouteAnswer remote = post(h, rtspBody("rtsp://10.0.0.5/x"), false);
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.body, "Open Cameras on the local Vorn appliance.\n");

  ffmpeg.setBody("echo 'Connection refused' >&2; exit 1");
  RouteAnswer refused = post(h, rtspBody("rtsp://10.0.0.5/x"));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, std::string(Refused) + "\n");
}

}  // namespace
}  // namespace vorn::backend
