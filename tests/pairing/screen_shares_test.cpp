// Remote screen sharing through the real LAN server: a paired desktop asks, a paired phone
// approves, and the upgraded connection carries bytes to a Unix-socket echo server that
// stands in for the kiosk's screen server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "json/read.hpp"
#include "lan_fixture.hpp"
#include "support/time_scale.hpp"

namespace vorn::pairing {
namespace {

using namespace std::chrono_literals;
using testing::LanFixture;

// Echoes every byte back on each connection; counts connections and their ends.
class EchoDisplay {
 public:
  explicit EchoDisplay(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A Unix socket path has a small fixed limit, and snprintf would cut a longer one short
    // without a word.
    EXPECT_LT(path.size(), sizeof a.sun_path);
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    accept_ = std::jthread([this] {
      for (;;) {
        // Blocks until a client comes. The shutdown in the destructor makes it fail, which is how
        // this thread ends.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++accepted;
        // Guards conns_ and echoes_, which the destructor reads as well.
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        echoes_.emplace_back([this, c] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            // Leaves the descriptor open on purpose: the destructor still calls shutdown on it,
            // and a number closed here could by then belong to another file.
            if (n <= 0) break;
            if (::send(c, buf, std::size_t(n), MSG_NOSIGNAL) != n) break;
          }
          ++ended;
        });
      }
    });
  }
  // The order matters. Shutting the listener down ends the accept thread, and joining it means
  // that no connection is added any more. Shutting the connections down wakes the blocked reads,
  // so the echo threads can be joined, and only then are the descriptors closed. Joining under the
  // lock cannot deadlock, as the echo threads never take it. The socket file stays on disk, which
  // one test makes use of.
  ~EchoDisplay() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : echoes_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  // Atomic, as the accept and echo threads count while the test reads.
  std::atomic<int> accepted{0};
  std::atomic<int> ended{0};

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::jthread> echoes_;
  std::jthread accept_;
};

// A plain OpenSSL client on a blocking socket, as the desktop app opens its tunnel.
class RawTls {
 public:
  explicit RawTls(const std::string& address) {
    ::signal(SIGPIPE, SIG_IGN);  // writes after the server closed the tunnel
    int port = std::stoi(address.substr(address.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Bounds each wait for data at 20 seconds, stretched by the time scale, so a server that stays
    // silent fails a test instead of hanging it.
    timeval tv{long(vorn::testing::scaled(20s).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // No certificate check here; the fingerprint has a test of its own in the LAN tests.
    EXPECT_EQ(SSL_connect(ssl_), 1);
  }
  ~RawTls() {
    // SSL_set_fd does not pass on ownership of the socket, so it is closed separately, after the
    // SSL object that uses it.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  // On a blocking socket SSL_write by default returns only when all bytes are written or it
  // failed, so a single call is enough.
  bool send(std::string_view data) { return SSL_write(ssl_, data.data(), int(data.size())) == int(data.size()); }
  // Reads until `n` bytes came or the stream ended (or the receive time-out passed).
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Asks for no more than is still wanted, so later bytes stay in the stream for the next
      // read.
      int got = SSL_read(ssl_, buf, int(std::min(sizeof buf, n - out.size())));
      if (got <= 0) break;
      out.append(buf, std::size_t(got));
    }
    return out;
  }
  // The answer head, up to and with the blank line.
  std::string head() {
    std::string out;
    while (!out.ends_with("\r\n\r\n")) {
      // One byte at a time, so that tunnel bytes right behind the blank line are not swallowed
      // with the head. If the stream ends early, the caller gets what came so far.
      std::string c = read(1);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }
  // True once the server closed the tunnel (end of stream or a reset).
  bool closed() {
    char c;
    return SSL_read(ssl_, &c, 1) <= 0;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Written out by hand because an ordinary HTTP client would not hand over the raw connection after
// the 101. The credential says which desktop is asking, and the secret is the exchange half of its
// request.
std::string connectRequest(const std::string& credential, const std::string& secret, std::string_view upgrade = "korvel-screen") {
  return "GET /v1/desktop/screen/connect HTTP/1.1\r\nHost: appliance\r\nAuthorization: Bearer " + credential +
         "\r\nUpgrade: " + std::string(upgrade) + "\r\nConnection: Upgrade\r\nX-Vorn-Screen: " + secret + "\r\n\r\n";
}

// Compared byte for byte, so the order of the headers counts as well, and anything extra in the
// head fails the test.
constexpr std::string_view Switching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: korvel-screen\r\n\r\n";

struct ScreenFixture {
  // Declared before lan, whose servers read it through the clock below, so it outlives them.
  std::atomic<std::int64_t> offsetSeconds{0};
  LanFixture lan;
  std::unique_ptr<EchoDisplay> display;
  Redeemed desktop;
  Redeemed phone;

  explicit ScreenFixture(std::function<void(ScreenSettings&)> tune = {}, bool withDisplay = true)
      : lan([&](LanFixture& f) {
          // Runs in the hook of LanFixture, because the screen settings have to be in routes
          // before the handlers are built from them.
          ScreenSettings s;
          s.displaySocket = f.root.path(platform::paths::DisplaySocket);
          // The real clock plus an offset: time runs on as usual, and a test can jump ahead to let
          // requests expire.
          s.now = [this] { return tasks::Clock::now() + std::chrono::seconds(offsetSeconds.load()); };
          if (tune) tune(s);
          f.routes.screen = s;
        }) {
    // Needs the root that lan has set up. It is declared after lan and so is gone before the
    // servers are.
    if (withDisplay) display = std::make_unique<EchoDisplay>(lan.root.path(platform::paths::DisplaySocket));
    desktop = lan.pair("desktop-request", "Office PC");
    phone = lan.pair("phone", "Owner's phone");
  }

  // The two secrets of one request: exchange stays with the desktop for status and connect, token
  // goes to the phone for details and approval.
  struct Asked {
    std::string exchange;
    std::string token;
  };
  // Checks for itself that the request was taken, so a test can call it just to show that there is
  // room. After a bad answer both strings are empty.
  Asked ask(const std::string& credential, std::string_view name = "Office PC") {
    auto res = lan.call("POST", "/v1/desktop/screen/request", credential, json::Object().always("name", name).text());
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = json::Parse(res.body);
    if (!v.ok()) return {};
    EXPECT_EQ(res.body.find("\"exchange\""), 1u) << "exchange comes first: " << res.body;
    return {(*v)["exchange"].get<std::string>(), (*v)["token"].get<std::string>()};
  }
  http::ClientResponse tokenCall(const std::string& path, const std::string& credential, const std::string& token) {
    return lan.call("POST", path, credential, json::Object().always("token", token).text());
  }
  // A request approved on the phone, ready to connect.
  Asked approved() {
    Asked a = ask(desktop.credential);
    EXPECT_EQ(tokenCall("/v1/pair/screen/approve", phone.credential, a.token).status, 204);
    return a;
  }
};

TEST(ScreenShares, ApprovedSessionCarriesBytesBothWaysOnce) {
  ScreenFixture f;
  auto asked = f.ask(f.desktop.credential);
  // Were they equal, whoever saw the token meant for the phone could open the screen with it.
  EXPECT_NE(asked.exchange, asked.token);

  // The desktop polls with its exchange secret, and polling uses nothing up: the same secret is
  // asked again after the approval and still opens the tunnel.
  auto status = f.tokenCall("/v1/desktop/screen/status", f.desktop.credential, asked.exchange);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"approved\":false}");
  auto details = f.tokenCall("/v1/pair/screen/details", f.phone.credential, asked.token);
  EXPECT_EQ(details.status, 200);
  EXPECT_EQ(details.body, "{\"name\":\"Office PC\"}");
  EXPECT_EQ(f.tokenCall("/v1/pair/screen/approve", f.phone.credential, asked.token).status, 204);
  EXPECT_EQ(f.tokenCall("/v1/desktop/screen/status", f.desktop.credential, asked.exchange).body, "{\"approved\":true}");

  {
    RawTls tunnel(f.lan.address);
    // The protocol word in capitals is the same word.
    tunnel.send(connectRequest(f.desktop.credential, asked.exchange, "KORVEL-SCREEN"));
    EXPECT_EQ(tunnel.head(), Switching);
    // At 100000 bytes the frame is far larger than the 4096-byte buffers on the way, so it travels
    // in many pieces. The pattern steps by 7 and repeats only every 256 bytes, zero bytes
    // included, which shows up lost, swapped or altered pieces.
    std::string frame(100000, '\0');
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = char(i * 7);
    EXPECT_TRUE(tunnel.send(frame));
    EXPECT_EQ(tunnel.read(frame.size()), frame);
  }
  // Only the tunnel itself reached the display; asking, polling and approving made no connection
  // to it.
  EXPECT_EQ(f.display->accepted.load(), 1);

  // The request was consumed: the same secret opens nothing more.
  RawTls again(f.lan.address);
  again.send(connectRequest(f.desktop.credential, asked.exchange));
  EXPECT_TRUE(again.head().starts_with("HTTP/1.1 403 ")) ;
  // The body is 43 bytes long, newline included, so the read ends without waiting for the server
  // to close.
  EXPECT_EQ(again.read(43), "Approve this screen session on your phone.\n");
}

TEST(ScreenShares, EachSecretOpensOnlyItsOwnDoor) {
  ScreenFixture f;
  auto asked = f.ask(f.desktop.credential);
  struct Case {
    const char* what;
    std::string path;
    std::string credential;
    std::string token;
    int status;
    std::string body;
  };
  // A second desktop with a valid credential of its own, to show that a secret is bound to the
  // device that asked for it.
  Redeemed other = f.lan.pair("desktop-request", "Other PC");
  // The rows share one request and run in order. Those before the plain approve must leave it
  // pending, or that row would not get its 204; the two after it show that the token is spent.
  const std::vector<Case> cases = {
      {"status with the phone token", "/v1/desktop/screen/status", f.desktop.credential, asked.token, 404,
       "Screen approval expired. Open it again.\n"},
      {"status from another desktop", "/v1/desktop/screen/status", other.credential, asked.exchange, 404,
       "Screen approval expired. Open it again.\n"},
      {"status with a malformed secret", "/v1/desktop/screen/status", f.desktop.credential, "short", 400,
       "Invalid screen request.\n"},
      {"approve with the exchange secret", "/v1/pair/screen/approve", f.phone.credential, asked.exchange, 404,
       "Screen approval expired or was already used.\n"},
      {"details with a malformed token", "/v1/pair/screen/details", f.phone.credential, "short", 400,
       "Invalid screen approval.\n"},
      {"a desktop approving", "/v1/pair/screen/approve", f.desktop.credential, asked.token, 403,
       "Device cannot perform this action\n"},
      {"approve", "/v1/pair/screen/approve", f.phone.credential, asked.token, 204, ""},
      {"approve twice", "/v1/pair/screen/approve", f.phone.credential, asked.token, 404,
       "Screen approval expired or was already used.\n"},
      {"details once approved", "/v1/pair/screen/details", f.phone.credential, asked.token, 404,
       "Screen approval expired or was already used.\n"},
  };
  for (const Case& c : cases) {
    auto res = f.tokenCall(c.path, c.credential, c.token);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.body, c.body) << c.what;
  }

  // Connect with the phone token, from another desktop, or with a secret of 42 characters.
  struct Connect {
    const char* what;
    std::string request;
    std::string status;
  };
  const std::vector<Connect> connects = {
      {"phone token", connectRequest(f.desktop.credential, asked.token), "HTTP/1.1 403 "},
      {"other desktop", connectRequest(other.credential, asked.exchange), "HTTP/1.1 403 "},
      {"42 characters", connectRequest(f.desktop.credential, asked.exchange.substr(1)), "HTTP/1.1 400 "},
      {"another protocol", connectRequest(f.desktop.credential, asked.exchange, "websocket"), "HTTP/1.1 400 "},
  };
  for (const Connect& c : connects) {
    RawTls t(f.lan.address);
    t.send(c.request);
    EXPECT_TRUE(t.head().starts_with(c.status)) << c.what;
  }
  // None of them used up the approval.
  RawTls t(f.lan.address);
  // The same request with nothing wrong still opens, which proves that the refusals above did not
  // consume it.
  t.send(connectRequest(f.desktop.credential, asked.exchange));
  EXPECT_EQ(t.head(), Switching);
}

TEST(ScreenShares, OneSessionAtATime) {
  ScreenFixture f;
  auto asked = f.approved();
  // Approved before the tunnel opens, because a new request is turned away with 409 while a
  // session runs.
  auto waiting = f.approved();
  RawTls tunnel(f.lan.address);
  // Bytes sent right behind the request, which the server read ahead, reach the display first.
  tunnel.send(connectRequest(f.desktop.credential, asked.exchange) + "RFB early");
  ASSERT_EQ(tunnel.head(), Switching);
  // The 9 bytes of the early text come back through the echo, so they were passed on and not
  // dropped with the request.
  EXPECT_EQ(tunnel.read(9), "RFB early");

  Redeemed other = f.lan.pair("desktop-request", "Other PC");
  // The limit holds for the whole appliance: a different desktop cannot even ask.
  auto busy = f.lan.call("POST", "/v1/desktop/screen/request", other.credential, R"({"name":"Other PC"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "Another remote screen session is in progress.\n");
  RawTls second(f.lan.address);
  // An approval obtained earlier does not help either; connecting is refused for as long as the
  // first session lasts.
  second.send(connectRequest(f.desktop.credential, waiting.exchange));
  EXPECT_TRUE(second.head().starts_with("HTTP/1.1 409 "));
  // Neither refusal disturbed the running session.
  tunnel.send("x");
  EXPECT_EQ(tunnel.read(1), "x");
}

TEST(ScreenShares, AThirteenthRequestWaitsForRoom) {
  ScreenFixture f;
  // Twelve pending requests fill the table, though all come from one desktop. Each call checks its
  // own 200, so the limit is shown to be no lower.
  for (int i = 0; i < 12; ++i) f.ask(f.desktop.credential);
  auto full = f.lan.call("POST", "/v1/desktop/screen/request", f.desktop.credential, R"({"name":"Office PC"})");
  EXPECT_EQ(full.status, 409);
  // Expired requests make room again.
  f.offsetSeconds = 121;
  // The 200 that ask expects shows that the expired requests no longer count.
  f.ask(f.desktop.credential);
}

TEST(ScreenShares, ExpiredRequestsAnswerAsGone) {
  ScreenFixture f;
  auto asked = f.ask(f.desktop.credential);
  // Approval does not extend the life of a request, so this one has to be gone as well.
  auto approvedOne = f.approved();
  // Exactly 120 seconds already counts as expired.
  f.offsetSeconds = 120;
  EXPECT_EQ(f.tokenCall("/v1/desktop/screen/status", f.desktop.credential, asked.exchange).status, 404);
  EXPECT_EQ(f.tokenCall("/v1/pair/screen/approve", f.phone.credential, asked.token).status, 404);
  RawTls t(f.lan.address);
  // An approved request that ran out is refused just like one that was never approved.
  t.send(connectRequest(f.desktop.credential, approvedOne.exchange));
  EXPECT_TRUE(t.head().starts_with("HTTP/1.1 403 "));
}

TEST(ScreenShares, ViewerNamesAreCheckedAsGiven) {
  ScreenFixture f;
  // Empty, one byte over 100, a tab, and U+0085. The last is a control character that UTF-8 writes
  // as the two bytes C2 85, so a check for bytes below 0x20 alone would let it through.
  for (std::string name : {std::string(), std::string(101, 'a'), std::string("Desk\tPC"), std::string("Desk\xc2\x85PC")}) {
    auto res = f.lan.call("POST", "/v1/desktop/screen/request", f.desktop.credential, json::Object().always("name", name).text());
    EXPECT_EQ(res.status, 400) << name;
    EXPECT_EQ(res.body, "Invalid viewer name.\n");
  }
  // Unlike a device name at pairing, a viewer name is not trimmed: the phone is shown the blanks
  // just as they were sent.
  auto padded = f.ask(f.desktop.credential, " Office PC ");
  EXPECT_EQ(f.tokenCall("/v1/pair/screen/details", f.phone.credential, padded.token).body, "{\"name\":\" Office PC \"}");
  // Broken JSON is refused before any name is looked at, hence the other message.
  auto bad = f.lan.call("POST", "/v1/desktop/screen/request", f.desktop.credential, "{\"name\":", {});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid request\n");
}

TEST(ScreenShares, WithoutItsDisplayTheScreenIsUnavailable) {
  // No display was started, so there is no socket file, and the request itself is already refused.
  ScreenFixture f({}, false);
  auto res = f.lan.call("POST", "/v1/desktop/screen/request", f.desktop.credential, R"({"name":"Office PC"})");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "Remote screen is not available on this Vorn OS installation.\n");

  // A socket file nobody listens on: the request is taken, the connect cannot reach it.
  { EchoDisplay gone(f.lan.root.path(platform::paths::DisplaySocket)); }
  // The file left behind by the EchoDisplay above is enough for a request to be taken and
  // approved; that nobody listens only shows when the tunnel is opened.
  auto asked = f.approved();
  RawTls t(f.lan.address);
  t.send(connectRequest(f.desktop.credential, asked.exchange));
  EXPECT_TRUE(t.head().starts_with("HTTP/1.1 503 "));
  // The message is 42 bytes long, newline included.
  EXPECT_EQ(t.read(42), "Vorn OS could not connect to its display.\n");
  // The failed connect left no session running.
  f.ask(f.desktop.credential);
}

TEST(ScreenShares, RevokingTheDesktopEndsItsSession) {
  // One second between checks is short against the 20 seconds that RawTls waits for data, so the
  // end of the session is seen in time.
  ScreenFixture f([](ScreenSettings& s) { s.recheck = 1s; });
  auto asked = f.approved();
  RawTls tunnel(f.lan.address);
  tunnel.send(connectRequest(f.desktop.credential, asked.exchange));
  ASSERT_EQ(tunnel.head(), Switching);
  tunnel.send("ping");
  // Shows that the tunnel worked before the revocation, so that its end can be put down to that.
  EXPECT_EQ(tunnel.read(4), "ping");
  // The tunnel was authorised when it opened and sends no further requests, so revoking the device
  // has to reach a connection that is already running.
  auto revoked = f.lan.call("DELETE", "/v1/devices/" + f.desktop.device.id, f.phone.credential);
  EXPECT_EQ(revoked.status, 204);
  EXPECT_TRUE(tunnel.closed());
  // The session's end frees the screen for the next desktop.
  Redeemed other = f.lan.pair("desktop-request", "Other PC");
  // Would get 409 if the ended session still held the screen.
  f.ask(other.credential, "Other PC");
}

TEST(ScreenShares, ASessionEndsAtItsLimitWhileDataFlows) {
  // Short enough for a test; the ticks below keep the tunnel busy, so the session cannot be ending
  // for lack of traffic.
  ScreenFixture f([](ScreenSettings& s) { s.sessionLimit = 2s; });
  auto asked = f.approved();
  RawTls tunnel(f.lan.address);
  tunnel.send(connectRequest(f.desktop.credential, asked.exchange));
  ASSERT_EQ(tunnel.head(), Switching);
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  // The bound makes a session that never ends fail the test instead of looping for ever.
  while (!ended && std::chrono::steady_clock::now() - start < vorn::testing::scaled(30s)) {
    // The end may show first in the write or in the echo, depending on when the server closes, so
    // either one counts.
    ended = !tunnel.send("tick") || tunnel.read(4) != "tick";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace vorn::pairing
