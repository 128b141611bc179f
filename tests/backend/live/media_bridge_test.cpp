/*
 * Puts a small media server on one loopback port and the bridge's routes on another, with curl or
 * a WebSocket client in the browser's place. An offer goes from curl through the bridge to the
 * media server, which records it and sends back a prepared answer. An MSE socket takes the same
 * path, and its far end is queued for the test, which then holds both ends of the relay and can
 * send, read or close on either. Further bridges point to a closed port, an unusable address or a
 * silent listener to check the refusals.
 */
#include "backend/live/media_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/live_fixture.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"
#include "http/websocket_client.hpp"
#include "http/writers.hpp"
#include "support/closed_port.hpp"
#include "support/curl.hpp"

namespace vorn::backend {
namespace {

using namespace live_testing;
using testing::ClosedPort;
using testing::curl;

// A stand-in media server: it records the offers it receives and answers them as told,
// and hands every MSE WebSocket it accepts to the test.
class MediaServer {
 public:
  struct Offer {
    std::string target, contentType, body;
  };
  // The handler reads these three without the lock, so a test must set them before its first
  // request.
  int status = 200;
  std::string answerType = "application/sdp";
  std::string answerBody = "v=0 answer";

  MediaServer() {
    // The pattern takes every POST path, so an offer is recorded wherever the bridge sends it and
    // the test can check the target.
    router_.handle("POST /", [this](http::ResponseWriter& w, http::Request& r) {
      auto body = r.readAll();
      {
        // The offer is recorded before the answer is written, so a test whose curl has returned
        // will find it in the list. A body that could not be read is recorded as empty.
        std::lock_guard lock(mu_);
        offers_.push_back({r.target(), std::string(r.header("Content-Type")), body ? *body : ""});
      }
      if (!answerType.empty()) w.header().set("Content-Type", answerType);
      w.writeHeader(status);
      (void)w.write(answerBody);
    });
    router_.handle("GET /api/ws", [this](http::ResponseWriter& w, http::Request& r) {
      http::UpgradeOptions o;
      // Any origin is accepted here, so a 403 seen by a test can only come from the bridge.
      o.checkOrigin = [](const http::Request&) { return true; };
      auto ws = http::Upgrade(w, r, o);
      if (!ws) return;
      // The socket is moved into the queue and outlives this handler; from then on the queue, and
      // later the test, owns it.
      std::lock_guard lock(mu_);
      streams_.push_back({r.target(), std::move(*ws)});
      cv_.notify_all();
    });
    server_ = std::make_unique<http::Server>(router_.handler());
    // Listening starts only after both routes are registered. Port 0 asks for a free port, and the
    // returned address is kept for base().
    address_ = *server_->listen("127.0.0.1:0");
  }
  // Handlers use the mutex, the queue and the offers, so the server is shut down before those
  // members are destroyed.
  ~MediaServer() { server_->shutdown(); }

  std::string base(std::string_view path = "") const { return "http://" + address_ + std::string(path); }
  std::vector<Offer> offers() const {
    // Returns a copy made under the lock, so a test can look through it while further offers
    // arrive.
    std::lock_guard lock(mu_);
    return offers_;
  }
  // The next accepted MSE WebSocket and the target it asked for.
  std::pair<std::string, std::unique_ptr<http::WebSocket>> accepted(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    // The predicate also covers a socket that was queued before this call. On timeout the pair
    // holds a null pointer, so callers must check it before use.
    if (!cv_.wait_for(lock, limit, [&] { return !streams_.empty(); })) return {};
    // Sockets leave in the order of their arrival, and each is handed out once.
    auto s = std::move(streams_.front());
    streams_.pop_front();
    return s;
  }

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Offer> offers_;
  std::deque<std::pair<std::string, std::unique_ptr<http::WebSocket>>> streams_;
};

// The bridge's routes on a loopback port, speaking to `base`.
struct Bridge {
  // Comes before `s` so that it outlives the server, whose handlers were built from `f.sys`.
  RuntimeFixture f;
  Served s;
  explicit Bridge(const std::string& base) {
    f.camera("front-door");
    s.handle("GET /api/live/capabilities", liveCapabilities(base));
    s.handle("POST /api/cameras/{camera}/webrtc", liveWebRTCProxy(f.sys, base));
    s.handle("GET /api/cameras/{camera}/mse", liveMSEProxy(f.sys, base));
    s.start();
  }
  std::string ws(std::string_view path) const { return "ws://" + s.address() + std::string(path); }
};

TEST(MediaBridge, BaseURLAndStreamNames) {
  struct {
    const char* setting;
    const char* base;
  } bases[] = {{"", "http://127.0.0.1:1984"},       {"  \t", "http://127.0.0.1:1984"},
               {"/", "http://127.0.0.1:1984"},      {"http://10.0.0.2:1985/", "http://10.0.0.2:1985"},
               {" http://h:1/x///  ", "http://h:1/x"}, {"https://h:443", "https://h:443"}};
  for (const auto& c : bases) EXPECT_EQ(go2rtcAPIURL(c.setting), c.base) << c.setting;

  // Only the exact profile `main` gives the suffix _main, anything else gives _sub. In the camera
  // name a character other than a letter, digit, '-' or '_' becomes one underscore: in "a.b c/ü"
  // the slash and the ü give one each, and with the separator that makes three before "main".
  struct {
    const char* camera;
    const char* profile;
    const char* stream;
  } names[] = {{"front-door", "main", "front-door_main"}, {"front-door", "grid", "front-door_sub"},
               {"front-door", "Main", "front-door_sub"},  {"front-door", "", "front-door_sub"},
               {"a.b c/ü", "main", "a_b_c___main"},       {"Cam_2", "x", "Cam_2_sub"}};
  for (const auto& c : names) EXPECT_EQ(go2rtcStreamName(c.camera, c.profile), c.stream) << c.camera;
}

TEST(MediaBridge, ReachabilityIsABareConnect) {
  MediaServer m;
  ClosedPort closed;
  tasks::Context ctx;
  EXPECT_TRUE(go2rtcAvailable(ctx, m.base()));
  // The path plays no part, as only host and port are needed to connect.
  EXPECT_TRUE(go2rtcAvailable(ctx, m.base("/with/path")));
  EXPECT_FALSE(go2rtcAvailable(ctx, "http://" + closed.address()));
  EXPECT_FALSE(go2rtcAvailable(ctx, "http://127.0.0.1")) << "no port";
  EXPECT_FALSE(go2rtcAvailable(ctx, "127.0.0.1:1984")) << "no host part";
  EXPECT_FALSE(go2rtcAvailable(ctx, "http://[::1"));
  auto [stopped, stop] = ctx.withCancel();
  // The server is still up, so the false below comes from the stopped context alone.
  stop.request_stop();
  EXPECT_FALSE(go2rtcAvailable(stopped, m.base()));
}

TEST(MediaBridge, CapabilitiesFollowTheMediaServer) {
  MediaServer m;
  Bridge up(m.base());
  auto a = curl({up.s.url("/api/live/capabilities")});
  EXPECT_EQ(a.status, 200);
  // `hls` is true in all three answers of this test, as it does not depend on the media server;
  // the other three values change together.
  EXPECT_EQ(a.body, "{\"go2rtc\":true,\"hls\":true,\"mse\":true,\"webrtc\":true}\n");
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");

  ClosedPort closed;
  Bridge down("http://" + closed.address());
  EXPECT_EQ(curl({down.s.url("/api/live/capabilities")}).body,
            "{\"go2rtc\":false,\"hls\":true,\"mse\":false,\"webrtc\":false}\n");
  // A host without a port is not reachable.
  Bridge silent("http://127.0.0.1");
  EXPECT_EQ(curl({silent.s.url("/api/live/capabilities")}).body,
            "{\"go2rtc\":false,\"hls\":true,\"mse\":false,\"webrtc\":false}\n");
}

TEST(MediaBridge, OfferGoesToTheBasePathAndTheAnswerComesBack) {
  MediaServer m;
  // A status other than the usual 200, so the test can tell a passed-on status from one the bridge
  // made up.
  m.status = 201;
  // The setting is normalised to end in "/go2rtc", and the offer route appends its own path to
  // that, which gives the target checked below.
  Bridge b(go2rtcAPIURL(m.base("/go2rtc/")));
  auto a = curl({"-X", "POST", "--data-binary", "v=0 offer", "-H", "Content-Type: application/sdp",
                 b.s.url("/api/cameras/front-door/webrtc?profile=main")});
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "v=0 answer");
  EXPECT_EQ(a.header("Content-Type"), "application/sdp");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  auto offers = m.offers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].target, "/go2rtc/api/webrtc?src=front-door_main");
  EXPECT_EQ(offers[0].body, "v=0 offer");
  EXPECT_EQ(offers[0].contentType, "application/sdp");

  // No Content-Type from the browser: the offer goes out as SDP; any profile but main is the grid.
  auto plain = curl({"-X", "POST", "--data-binary", "x", "-H", "Content-Type:",
                     b.s.url("/api/cameras/front-door/webrtc?profile=Main")});
  EXPECT_EQ(plain.status, 201);
  offers = m.offers();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[1].target, "/go2rtc/api/webrtc?src=front-door_sub");
  // An empty `Content-Type:` makes curl leave the header out; otherwise it would send its form
  // type with the data, and the fallback to SDP would not be reached.
  EXPECT_EQ(offers[1].contentType, "application/sdp");
}

TEST(MediaBridge, OfferAndAnswerAreCapped) {
  MediaServer m;
  m.status = 500;
  m.answerType = "text/plain";
  // Both bodies are over their limits and are cut, not refused: the answer goes from 600 to 512
  // KiB, the offer from 300 to 256 KiB.
  m.answerBody = std::string(600 * 1024, 'a');
  Bridge b(m.base());
  std::string offer(300 * 1024, 'o');
  testing::TempRoot tmp;
  // Passed as a file, because 300 KiB is more than Linux accepts in a single command-line
  // argument.
  std::string file = tmp.write("/offer.sdp", offer);
  auto a = curl({"-X", "POST", "--data-binary", "@" + file, b.s.url("/api/cameras/front-door/webrtc")});
  EXPECT_EQ(a.status, 500) << "the media server's status passes through";
  EXPECT_EQ(a.body.size(), 512u * 1024);
  EXPECT_EQ(a.header("Content-Type"), "text/plain");
  auto offers = m.offers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].body.size(), 256u * 1024);
}

TEST(MediaBridge, OfferRefusals) {
  MediaServer m;
  Bridge b(m.base());
  b.f.file(b.f.camera("gone") + "/not-installed");
  b.f.file(b.f.camera("dark") + "/video-loss");
  ClosedPort closed;
  Bridge down("http://" + closed.address());
  // A scheme that cannot carry the offer leads to 502, while the closed port behind `down` leads
  // to 503.
  Bridge broken("ftp://127.0.0.1:1");
  // Each row fails for one reason: an invalid name, either marker file, an empty offer, or a media
  // server that cannot be used. The cases hold pointers, so the bridges must outlive the table.
  struct Case {
    const Bridge* bridge;
    const char* camera;
    const char* body;
    int status;
    const char* text;
  } cases[] = {
      {&b, "Front", "x", 404, "404 page not found\n"},
      {&b, "gone", "x", 503, "Camera video is unavailable.\n"},
      {&b, "dark", "x", 503, "Camera video is unavailable.\n"},
      {&b, "front-door", "", 400, "Missing SDP offer.\n"},
      {&down, "front-door", "x", 503, "Streaming engine unavailable.\n"},
      {&broken, "front-door", "x", 502, "WebRTC unavailable.\n"},
  };
  for (const Case& c : cases) {
    auto a = curl({"-X", "POST", "--data-binary", c.body, c.bridge->s.url(std::string("/api/cameras/") + c.camera + "/webrtc")});
    EXPECT_EQ(a.status, c.status) << c.camera << " " << c.text;
    EXPECT_EQ(a.body, c.text);
  }
  // The first four cases had a working media server behind them, so this shows that they were
  // refused before anything was sent on.
  EXPECT_TRUE(m.offers().empty());
}

TEST(MediaBridge, RelaysMessagesBothWaysOnTheHostPart) {
  MediaServer m;
  // The base has a path, yet the target below is plain /api/ws: the MSE route keeps only the host
  // and port, unlike the offer route, which appends to the path.
  Bridge b(m.base("/go2rtc"));
  auto browser = http::WebSocketClient::Connect(tasks::Context(), b.ws("/api/cameras/front-door/mse?profile=main"));
  ASSERT_TRUE(browser) << browser.error().text();
  auto [target, upstream] = m.accepted();
  ASSERT_TRUE(upstream);
  EXPECT_EQ(target, "/api/ws?src=front-door_main");

  ASSERT_TRUE((*browser)->write(http::MessageType::Text, R"({"type":"mse"})").ok());
  // The read is bounded, so a message lost in the relay fails the test instead of hanging it.
  auto in = upstream->read(tasks::Context().withTimeout(5s));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->type, http::MessageType::Text);
  EXPECT_EQ(in->data, R"({"type":"mse"})");

  // A large binary message followed by a short text shows that size, type and order all survive
  // the relay.
  std::string fragment(200 * 1024, '\x01');
  ASSERT_TRUE(upstream->write(http::MessageType::Binary, fragment).ok());
  ASSERT_TRUE(upstream->write(http::MessageType::Text, "codecs").ok());
  auto out = (*browser)->read(tasks::Context().withTimeout(5s));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->type, http::MessageType::Binary);
  EXPECT_EQ(out->data, fragment);
  out = (*browser)->read(tasks::Context().withTimeout(5s));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->type, http::MessageType::Text);
  EXPECT_EQ(out->data, "codecs");
}

// Counts the links in /proc/self/fd. The descriptor that the iteration itself opens is included
// each time, so results are only useful when compared with one another.
int openDescriptors() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
  return n;
}

TEST(MediaBridge, EitherSideClosingEndsTheRelay) {
  MediaServer m;
  Bridge b(m.base());
  // Taken once the servers are up but before any relay, so what remains above this number at the
  // end belongs to the relays.
  int descriptors = openDescriptors();
  for (bool browserCloses : {true, false}) {
    // The counter runs on across both rounds, so each round compares with its own starting value.
    int before = b.s.finished();
    auto browser = http::WebSocketClient::Connect(tasks::Context(), b.ws("/api/cameras/front-door/mse"));
    ASSERT_TRUE(browser) << browser.error().text();
    auto [target, upstream] = m.accepted();
    ASSERT_TRUE(upstream);
    EXPECT_EQ(target, "/api/ws?src=front-door_sub");
    if (browserCloses) {
      (*browser)->close();
      // A failed read is the expected outcome here: it shows that the close has travelled through
      // the relay to the other end.
      EXPECT_FALSE(upstream->read(tasks::Context().withTimeout(5s))) << "the media server side stays open";
    } else {
      upstream->close();
      EXPECT_FALSE((*browser)->read(tasks::Context().withTimeout(5s))) << "the browser side stays open";
    }
    // The handler ends shortly after the sockets close, not at the same moment, so the count is
    // polled for up to five seconds.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (b.s.finished() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(b.s.finished(), before + 1) << "the relay handler did not end";
    EXPECT_EQ(b.s.running(), 0);
  }
  // Descriptors may also be released a little late. The loop stops as soon as the count is back at
  // its start, and the check after it demands the exact number.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (openDescriptors() > descriptors && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(openDescriptors(), descriptors) << "a relay left a descriptor open";
}

TEST(MediaBridge, ForeignOriginIsRefusedAndTheUpstreamClosed) {
  MediaServer m;
  Bridge b(m.base());
  http::WebSocketOptions foreign;
  // The foreign origin uses the bridge's own port, taken from after the last colon, so only the
  // host differs.
  foreign.headers.set("Origin", "http://example.com:" + b.s.address().substr(b.s.address().rfind(':') + 1));
  http::HandshakeAnswer answer;
  auto refused = http::WebSocketClient::Connect(tasks::Context(), b.ws("/api/cameras/front-door/mse"), foreign, &answer);
  EXPECT_FALSE(refused);
  EXPECT_EQ(answer.status, 403);
  // The refused request has still reached the media server, so its socket must be taken from the
  // queue here or the loop below would receive it.
  auto [target, upstream] = m.accepted();
  ASSERT_TRUE(upstream) << "the media server connection is made before the upgrade";
  EXPECT_FALSE(upstream->read(tasks::Context().withTimeout(5s))) << "the refused relay left its upstream open";

  // The same host in other letter case, and no Origin at all, are accepted.
  for (std::string origin : {"http://" + b.s.address(), "HTTP://127.0.0.1:" + b.s.address().substr(10), std::string()}) {
    http::WebSocketOptions o;
    if (!origin.empty()) o.headers.set("Origin", origin);
    auto ok = http::WebSocketClient::Connect(tasks::Context(), b.ws("/api/cameras/front-door/mse"), o);
    EXPECT_TRUE(ok) << origin;
    // Takes this round's socket out of the queue, so each round checks its own upstream
    // connection.
    auto accepted = m.accepted();
    ASSERT_TRUE(accepted.second);
  }
}

TEST(MediaBridge, MSERefusals) {
  MediaServer m;
  Bridge b(m.base());
  b.f.file(b.f.camera("gone") + "/not-installed");
  ClosedPort closed;
  Bridge down("http://" + closed.address());
  struct Case {
    const Bridge* bridge;
    const char* camera;
    int status;
    const char* text;
  } cases[] = {
      {&b, "-x", 404, "404 page not found\n"},
      {&b, "gone", 503, "Camera video is unavailable.\n"},
      {&down, "front-door", 503, "Video stream unavailable.\n"},
  };
  for (const Case& c : cases) {
    // A refused upgrade yields no socket, so the status and text of the HTTP answer are collected
    // here.
    http::HandshakeAnswer answer;
    auto ws = http::WebSocketClient::Connect(tasks::Context(), c.bridge->ws(std::string("/api/cameras/") + c.camera + "/mse"),
                                             {}, &answer);
    EXPECT_FALSE(ws) << c.camera;
    EXPECT_EQ(answer.status, c.status) << c.camera;
    EXPECT_EQ(answer.body, c.text) << c.camera;
  }
}

}  // namespace
}  // namespace vorn::backend

namespace vorn::backend {
namespace {

// A media server that takes the connection and never answers: the browser still gets its
// 503, even where the dashboard's write deadline is shorter than the handshake limit.
TEST(MediaBridge, SilentMediaServerStillGetsTheBrowserItsRefusal) {
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero at this point, so the kernel chooses one; getsockname then writes it
  // into `a`, from which the base address is built.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // connections wait in the backlog, never answered
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  live_testing::RuntimeFixture f;
  f.camera("front-door");
  MediaBridgeLimits limits;
  // The connection itself succeeds, since the kernel completes it from the backlog, so only this
  // limit ends the wait for the handshake answer.
  limits.relayHandshake = 1s;
  live_testing::Served s;
  s.handle("GET /api/cameras/{camera}/mse", liveMSEProxy(f.sys, base, limits));
  http::ServerOptions o;
  // The refusal is due after about 1s, when a write deadline of 300ms counted from the request
  // would be long past. The browser gets its 503 only if the handler does not let that deadline
  // run out during the handshake.
  o.writeTimeout = 300ms;
  s.start(o);
  http::HandshakeAnswer answer;
  // The client's own limit is far above the handshake limit, so it bounds a hanging test without
  // causing the failure that is expected here.
  auto ws = http::WebSocketClient::Connect(tasks::Context().withTimeout(20s),
                                           "ws://" + s.address() + "/api/cameras/front-door/mse", {}, &answer);
  EXPECT_FALSE(ws);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "Video stream unavailable.\n");
  ::close(silent);
}

}  // namespace
}  // namespace vorn::backend
