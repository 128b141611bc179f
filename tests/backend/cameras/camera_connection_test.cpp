#include "backend/cameras/camera_connection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "backend/shell/router.hpp"
#include "crypto/encoding.hpp"
#include "http/request.hpp"
#include "http/server.hpp"
#include "support/closed_port.hpp"
#include "support/curl.hpp"
#include "support/digest_fields.hpp"
#include "support/memory_files.hpp"
#include "support/net_namespace.hpp"
#include "support/recording_writer.hpp"
#include "support/rtsp_camera.hpp"
#include "support/scripted_rtsp.hpp"
#include "support/missing.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using testing::RecordingWriter;
using testing::RtspRequest;
using testing::ScriptedRtsp;

constexpr const char* InnerFlag = "VORN_CAMERA_CONNECTION_INNER";
constexpr const char* LanAddress = "10.77.16.1";

struct Answer {
  int status;
  std::string body;
  std::string cacheControl;
};

Answer check(const std::string& body) {
  http::Request r("POST", "/api/cameras/connection");
  r.setRemoteAddr("127.0.0.1:5000");
  r.setBody(body);
  RecordingWriter w;
  cameraConnection(w, r);
  return {w.status(), w.body, std::string(w.sent().get("Cache-Control"))};
}

std::string target(std::string_view ip, int port) {
  return R"({"ip":")" + std::string(ip) + R"(","port":)" + std::to_string(port) + "}";
}

TEST(CameraConnection, RefusesBadInputWithoutConnecting) {
  const std::string enter = "Enter a local camera IP address and port.\n";
  const std::string usePrivate = "Use a private camera IP address and a valid port for this test.\n";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"not json", "ip=10.0.0.5", enter},
      {"extra key", R"({"ip":"10.0.0.5","port":554,"user":"a"})", enter},
      {"port as text", R"({"ip":"10.0.0.5","port":"554"})", enter},
      {"port with a fraction", R"({"ip":"10.0.0.5","port":554.5})", enter},
      {"longer than 512 bytes", R"({"ip":"10.0.0.5","port":554,"ip":")" + std::string(520, 'a') + "\"}", enter},
      {"public address", target("8.8.8.8", 554), usePrivate},
      {"loopback", target("127.0.0.1", 554), usePrivate},
      {"host name", target("camera.local", 554), usePrivate},
      {"zone", target("fd00::1%eth0", 554), usePrivate},
      {"port 0", target("10.0.0.5", 0), usePrivate},
      {"port 65536", target("10.0.0.5", 65536), usePrivate},
  };
  for (const Case& c : cases) {
    Answer a = check(c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
    EXPECT_EQ(a.cacheControl, "no-store") << c.name;
  }
}

TEST(CameraConnection, OnAPrivateLanAddress) {
  auto inner = testing::runInPrivateNetworkNamespace(InnerFlag, "CameraConnectionInner.AnswersFromThePort", 60s);
  if (inner.refused) VORN_SKIP_MISSING() << inner.output;
  EXPECT_TRUE(inner.exitedZero && inner.passedOne) << inner.output;
}

TEST(CameraConnectionInner, AnswersFromThePort) {
  if (!testing::insideNetworkNamespaceOf(InnerFlag)) GTEST_SKIP() << "runs inside CameraConnection.OnAPrivateLanAddress";
  ASSERT_TRUE(testing::addLoopbackAddress(std::string(LanAddress) + "/32"));

  const std::string auth =
      "RTSP responded and requires authentication. Enter the camera credentials and check Live View after saving.";
  const std::string plain = "RTSP responded on this port. Save the camera to check stream playback.";
  const std::string notRtsp = "Vorn reached this port but received no RTSP response. Check the RTSP port.\n";
  const std::string invalid = "Vorn received an invalid RTSP response.\n";
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"401", "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n\r\n", 200, auth},
      {"200", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 200, plain},
      {"404 over RTSP/2.0", "RTSP/2.0 404 Not Found\r\n\r\n", 200, plain},
      {"454", "RTSP/1.0 454 Session Not Found\r\n", 200, plain},
      {"web server", "HTTP/1.1 400 Bad Request\r\n\r\n", 502, notRtsp},
      {"other version", "RTSP/1.1 200 OK\r\n", 502, notRtsp},
      {"one field", "RTSP/1.0\r\n", 502, notRtsp},
      {"line past 512 bytes", "RTSP/1.0 200 " + std::string(600, 'x') + "\r\n", 502, notRtsp},
      {"no line feed before close", "RTSP/1.0 200 OK", 502, notRtsp},
      {"closes at once", std::nullopt, 502, notRtsp},
      {"status 2000", "RTSP/1.0 2000 OK\r\n", 502, invalid},
      {"status 099", "RTSP/1.0 099 x\r\n", 502, invalid},
      {"status 600", "RTSP/1.0 600 x\r\n", 502, invalid},
  };
  for (const Case& c : cases) {
    // A reply that must end in a close gets it: the peer closes on the next request.
    ScriptedRtsp peer(
        [&](const RtspRequest& r) -> std::optional<std::string> {
          if (r.index > 0) return std::nullopt;
          return c.reply;
        },
        LanAddress);
    Answer a = check(target(LanAddress, peer.port()));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].text, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  }
  // Nothing listens on this port inside the namespace.
  Answer closed = check(target(LanAddress, 9));
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.body, "Vorn could not open this port. Check the camera address, port and network.\n");
}

TEST(CameraConnection, RoutesOnlyOutsidePreview) {
  DashboardOptions o;
  o.runtimeDirectory = "/tmp/elsewhere";
  for (bool preview : {false, true}) {
    http::Server server(HandlerWithPairing(std::make_shared<testing::MemoryFiles>(), preview, nullptr, o));
    auto addr = server.listen("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().text();
    const std::string url = "http://" + *addr + "/api/cameras/connection";
    auto noOrigin = testing::curl({"-X", "POST", "--data", target("10.0.0.5", 554), url});
    auto sameOrigin =
        testing::curl({"-X", "POST", "-H", "Origin: http://" + *addr, "--data", R"({"ip":"8.8.8.8","port":554})", url});
    const std::string streamUrl = "http://" + *addr + "/api/cameras/test-stream";
    auto stream = testing::curl({"-X", "POST", "--data", R"({"rtsp":"rtsp://10.0.0.5/x"})", streamUrl});
    if (preview) {
      EXPECT_NE(noOrigin.body, "Open Cameras on the local appliance.\n");
      EXPECT_NE(stream.body, "Open Cameras on the local Vorn appliance.\n");
      continue;
    }
    EXPECT_EQ(stream.status, 403);
    EXPECT_EQ(stream.body, "Open Cameras on the local Vorn appliance.\n");
    auto publicStream = testing::curl({"-X", "POST", "-H", "Origin: http://" + *addr, "--data",
                                       R"({"rtsp":"rtsp://8.8.8.8/x"})", streamUrl});
    EXPECT_EQ(publicStream.status, 400);
    EXPECT_EQ(publicStream.body, "Use a private camera IP address to test playback.\n");
    EXPECT_EQ(noOrigin.status, 403);
    EXPECT_EQ(noOrigin.body, "Open Cameras on the local appliance.\n");
    EXPECT_EQ(noOrigin.header("Cache-Control"), "no-store");
    EXPECT_EQ(sameOrigin.status, 400);
    EXPECT_EQ(sameOrigin.body, "Use a private camera IP address and a valid port for this test.\n");
  }
}

std::string diagnose(const std::string& text) {
  auto u = url::Parse(text);
  EXPECT_TRUE(u);
  return diagnoseRTSP(tasks::Context(), *u);
}

constexpr const char* Video = "Direct check: DVR accepted the request and advertised video (DESCRIBE 200).";
constexpr const char* Incomplete = "Direct check: TCP connected but the DVR did not return a complete RTSP response.";

TEST(DiagnoseRTSP, AgainstTheCameraStandIn) {
  testing::RtspCamera cam;
  ASSERT_TRUE(cam.start()) << cam.failure();
  EXPECT_EQ(diagnose(cam.url("/Streaming/channels/101")), Video);
  EXPECT_EQ(diagnose(cam.url("/Streaming/channels/101", false)), "Direct check: DVR returned DESCRIBE 401.");
  EXPECT_EQ(diagnose("rtsp://admin:wrong@127.0.0.1:" + std::to_string(cam.port()) + "/Streaming/channels/101"),
            "Direct check: DVR returned DESCRIBE 401.");
  EXPECT_EQ(diagnose(cam.url("/Streaming/channels/999")), "Direct check: DVR returned DESCRIBE 404.");
  testing::ClosedPort closed;
  EXPECT_EQ(diagnose("rtsp://127.0.0.1:" + std::to_string(closed.port()) + "/x"), "Direct check: TCP connection failed.");
}

const std::string DigestChallenge = R"(WWW-Authenticate: Digest realm="cam", nonce="abc123", qop="auth")" "\r\n";
const std::string BasicChallenge = "WWW-Authenticate: Basic realm=\"cam\"\r\n";

// A camera that asks for a login with `challenges` and takes any answer of the given scheme.
ScriptedRtsp::Script loginCamera(std::string challenges, std::string scheme) {
  return [challenges, scheme](const RtspRequest& r) -> std::optional<std::string> {
    if (r.authorization.starts_with(scheme + " "))
      return ScriptedRtsp::reply(r, "RTSP/1.0 200 OK", "", ScriptedRtsp::sdp(true));
    return ScriptedRtsp::reply(r, "RTSP/1.0 401 Unauthorized", challenges);
  };
}

TEST(DiagnoseRTSP, AnswersTheChallengeItCan) {
  struct Case {
    const char* name;
    std::string challenges;
    std::string scheme;
  };
  const Case cases[] = {
      {"basic only", BasicChallenge, "Basic"},
      {"basic then digest", BasicChallenge + DigestChallenge, "Digest"},
      {"digest then basic", DigestChallenge + BasicChallenge, "Digest"},
      {"basic in lower case", "WWW-Authenticate: basic realm=\"cam\"\r\n", "Basic"},
  };
  for (const Case& c : cases) {
    ScriptedRtsp peer(loginCamera(c.challenges, c.scheme));
    EXPECT_EQ(diagnose(peer.url("/live/ch1", "ad%20min", "p%40ss")), Video) << c.name;
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u) << c.name;
    const std::string uri = "rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/live/ch1";
    EXPECT_EQ(seen[0].text, "DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n") << c.name;
    EXPECT_EQ(seen[1].cseq, "2") << c.name;
    EXPECT_EQ(seen[1].index, 1) << c.name << ": the second exchange uses the same connection";
    if (c.scheme == "Basic") {
      EXPECT_EQ(seen[1].authorization, "Basic " + crypto::Base64Encode("ad min:p@ss")) << c.name;
    } else {
      auto f = testing::DigestFields(seen[1].authorization);
      EXPECT_EQ(f["username"], "ad min") << c.name;
      EXPECT_EQ(f["uri"], uri) << c.name;
      EXPECT_EQ(f["nonce"], "abc123") << c.name;
      EXPECT_EQ(f["nc"], "00000001") << c.name;
    }
  }

  ScriptedRtsp noLogin(loginCamera(DigestChallenge, "Digest"));
  EXPECT_EQ(diagnose(noLogin.url("/s")), "Direct check: DVR returned DESCRIBE 401.");
  EXPECT_EQ(noLogin.requests().size(), 1u);

  // A challenge that cannot be answered leaves the 401.
  ScriptedRtsp unusable(loginCamera("WWW-Authenticate: Digest realm=\"cam\", nonce=\"n\", algorithm=SHA-512\r\n", "Digest"));
  EXPECT_EQ(diagnose(unusable.url("/s", "admin", "pw")), "Direct check: DVR returned DESCRIBE 401.");
}

TEST(DiagnoseRTSP, JudgesWhatTheCameraSent) {
  const std::string video = ScriptedRtsp::sdp(true);
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const RtspRequest&)> script;
    std::string want;
  };
  const Case cases[] = {
      {"403", [](const RtspRequest& r) { return ScriptedRtsp::reply(r, "RTSP/1.0 403 Forbidden"); },
       "Direct check: DVR returned DESCRIBE 403."},
      {"audio only", [](const RtspRequest& r) { return ScriptedRtsp::reply(r, "RTSP/1.0 200 OK", "", ScriptedRtsp::sdp(false)); },
       "Direct check: DVR returned DESCRIBE 200."},
      {"body above 16000 bytes is not read",
       [video](const RtspRequest& r) -> std::optional<std::string> {
         std::string body = video + std::string(16001 - video.size(), 'x');
         return "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 16001\r\n\r\n" + body;
       },
       "Direct check: DVR returned DESCRIBE 200."},
      {"body of exactly 16000 bytes",
       [video](const RtspRequest& r) -> std::optional<std::string> {
         std::string body = video + std::string(16000 - video.size(), 'x');
         return "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 16000\r\n\r\n" + body;
       },
       Video},
      {"status 099", [](const RtspRequest& r) { return ScriptedRtsp::reply(r, "RTSP/1.0 099 Early"); }, Incomplete},
      {"status 2000", [](const RtspRequest& r) { return ScriptedRtsp::reply(r, "RTSP/1.0 2000 OK"); }, Incomplete},
      {"web server", [](const RtspRequest& r) { return ScriptedRtsp::reply(r, "HTTP/1.1 200 OK"); }, Incomplete},
      {"short body",
       [](const RtspRequest&) -> std::optional<std::string> {
         return "RTSP/1.0 200 OK\r\nContent-Length: 500\r\n\r\nv=0\r\n";
       },
       Incomplete},
      {"headers never end", [](const RtspRequest&) -> std::optional<std::string> { return "RTSP/1.0 200 OK\r\nCSeq: 1\r\n"; },
       Incomplete},
      {"closes at once", [](const RtspRequest&) -> std::optional<std::string> { return std::nullopt; }, Incomplete},
      {"login then close",
       [](const RtspRequest& r) -> std::optional<std::string> {
         if (r.index > 0) return std::nullopt;
         return ScriptedRtsp::reply(r, "RTSP/1.0 401 Unauthorized", BasicChallenge);
       },
       "Direct check: DVR requested login, then the RTSP response was incomplete."},
  };
  for (const Case& c : cases) {
    ScriptedRtsp peer(c.script);
    EXPECT_EQ(diagnose(peer.url("/s", "admin", "pw")), c.want) << c.name;
  }
}

TEST(DiagnoseRTSP, SilentPeerEndsWithinItsLimit) {
  ScriptedRtsp silent([](const RtspRequest&) -> std::optional<std::string> { return std::string(); });
  EXPECT_EQ(diagnose(silent.url("/s")), Incomplete);
}

}  // namespace
}  // namespace vorn::backend
