#include "backend/remote/vorn_remote.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "backend/remote/relay_wire.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/server.hpp"
#include "files/read_file.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "net/net.hpp"
#include "support/closed_port.hpp"
#include "support/relay_standin.hpp"
#include "support/temp_root.hpp"
#include "support/time_scale.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using vorn::testing::RelayStandIn;
using vorn::testing::scaled;

constexpr char Fingerprint[] = "appliance-fingerprint-0000000000000000000000";

// A loopback TCP target that echoes every byte; it stands for the read-only listener
// where only the agent's copying matters.
class Echo {
 public:
  // Listens on a port the system picks. Each accepted connection gets its own task in the same
  // group, so one slow flow does not hold up the accept loop or the other flows.
  Echo() {
    auto l = http::ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(l);
    address = l->address;
    fd_ = std::move(l->fd);
    tasks_.start([this](const tasks::Context& ctx) {
      while (net::WaitReady(fd_.get(), POLLIN, ctx)) {
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A failed accept goes back to waiting instead of ending the listener, so later
        // connections are still served.
        if (c < 0) continue;
        accepted++;
        tasks_.start([this, c](const tasks::Context& cctx) {
          std::string buf(65536, '\0');
          // Ends on a receive error, on zero bytes (the peer closed) or on a failed send. One pass
          // returns at most the buffer's 65536 bytes, and whatever arrived so far is sent back at
          // once.
          for (;;) {
            auto got = net::Receive(c, buf.data(), buf.size(), cctx);
            if (!got || *got == 0 || !net::SendAll(c, std::string_view(buf.data(), *got), cctx)) break;
          }
          ::close(c);
          // Counted after the close, so a test that sees this number rise knows the local socket
          // has already been released.
          ended++;
        });
      }
    });
  }
  // Stops the tasks while the descriptor and counters they reach through `this` still exist.
  ~Echo() { tasks_.stop(); }
  std::string address;
  std::atomic<int> accepted{0}, ended{0};

 private:
  files::UniqueFd fd_;
  tasks::Group tasks_;
};

// A text message from the agent, reduced to the keys the tests compare. `hasStream` tells a
// missing streamId from a 0, which `stream` alone cannot.
struct Control {
  std::string type, session;
  std::uint32_t stream = 0;
  bool hasStream = false;
};

// Holds the appliance's side and the service's side of one test. The member order matters: `dir`
// is built from `root`, and the agent and front come after the store, relay and echo they use, so
// they are destroyed before them.
struct Fixture {
  vorn::testing::TempRoot root;
  std::string dir = (root.dir() / "pairing").string();
  std::shared_ptr<pairing::Store> store;
  RelayStandIn relay{Fingerprint};
  Echo echo;
  std::shared_ptr<VornRemote> agent;
  std::unique_ptr<http::Server> front;
  std::string frontAddress;

  // Leaves a linked appliance with no agent running, so a test can pair devices, change the link
  // or set an intercept before start(). The relay knows both tokens from the beginning; switching
  // to lic-2 later takes just a new link file.
  Fixture() {
    std::filesystem::create_directories(dir);
    auto s = pairing::Store::Open(dir + "/devices.sqlite");
    EXPECT_TRUE(s);
    store = *s;
    link("lic-1", "tok-1");
    relay.addToken("tok-1", "lic-1");
    relay.addToken("tok-2", "lic-2");
  }
  // The front stops first because its handler calls into the agent; the agent follows while the
  // relay, echo and store are still alive. Either pointer is null if the test ended before
  // start().
  ~Fixture() {
    if (front) front->shutdown();
    if (agent) agent->shutdown();
  }
  // Pairs through the store's own offer and redeem steps. The returned id is the one that
  // enrolment and "viewer-connected" messages name.
  std::string pair(const std::string& name, const std::string& role = "phone") {
    auto offer = store->offer(role, name);
    EXPECT_TRUE(offer);
    auto r = store->redeem(offer->token, name, role);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r->device.id;
  }
  // Overwrites the link file. The stream is a temporary, so the file is flushed and closed when
  // the statement ends, before a following enrolment can read it. A running agent takes up the
  // change without a restart.
  void link(const std::string& license, const std::string& token) {
    std::ofstream(dir + "/cloud-storage.json")
        << R"({"license":")" << license << R"(","token":")" << token << R"(","enabled":false,"since":""})";
  }
  VornRemoteSettings settings() const {
    VornRemoteSettings s;
    s.serviceBase = relay.serviceBase();
    s.relayUrl = relay.relayUrl();
    s.caFile = relay.caFile();
    s.connectTo = relay.connectTo();
    s.retryPause = 50ms;
    return s;
  }
  // Starts the agent, then the front that calls it; an empty target means the echo server. Both
  // pointers are replaced, so a test that restarts them must shut the old pair down first.
  void start(std::string target = "") {
    agent = StartVornRemote(dir, target.empty() ? echo.address : target, Fingerprint, store, settings());
    // The phone's enrolment route, with the device the bearer check would have attached.
    front = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      // The id is taken from the header as sent and the role is fixed to phone; the store is not
      // asked here.
      pairing::PairedDevice d{std::string(r.header("X-Device")), std::string(r.header("X-Device")), "phone"};
      agent->Enroll(w, r, d);
    });
    frontAddress = *front->listen("127.0.0.1:0");
  }
  // Enrols over real HTTP and returns the answer whatever its status, so refusals can be compared
  // too. A transport failure marks the test failed and yields an empty response.
  http::ClientResponse enroll(const std::string& device) {
    http::ClientOptions o;
    o.timeout = 30s;
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + frontAddress + "/v1/manage/remote-access";
    req.headers.set("X-Device", device);
    auto got = http::Client(o).send(tasks::Context(), req);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : http::ClientResponse{};
  }
  std::string grantsFile() const { return dir + "/" + RemoteAccessFile; }

  // The next message the relay got, as a control message (binary ones fail the test).
  Control next() {
    auto m = relay.next();
    EXPECT_TRUE(m) << "no message from the agent";
    // EXPECT does not leave the function, so without this return the code below would read a
    // message that is not there.
    if (!m) return {};
    EXPECT_EQ(m->type, http::MessageType::Text);
    auto v = json::Parse(m->data);
    EXPECT_TRUE(v);
    Control c;
    c.type = (*v)["type"].get<std::string>();
    if (v->contains("sessionId")) c.session = (*v)["sessionId"].get<std::string>();
    if (v->contains("streamId")) {
      c.hasStream = true;
      c.stream = (*v)["streamId"].get<std::uint32_t>();
    }
    return c;
  }
  // Takes exactly one message off the relay. A missing streamId compares equal to stream 0 here,
  // so a test that cares about the key itself must use next().
  void expect(const std::string& type, const std::string& session, std::uint32_t stream) {
    Control c = next();
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.session, session);
    EXPECT_EQ(c.stream, stream);
  }
  // An admitted session of `device` with flow `stream` open.
  std::string session(const std::string& device, std::uint32_t stream = 1) {
    std::string s = RelayStandIn::NewSessionId();
    // Admitting the viewer draws no message of its own: the first thing read back is the "opened"
    // for the flow.
    EXPECT_TRUE(relay.control("viewer-connected", s, 0, device));
    EXPECT_TRUE(relay.control("open", s, stream));
    expect("opened", s, stream);
    return s;
  }
  // Sends a frame and waits for the echo through the flow.
  void roundTrip(const std::string& s, std::uint32_t stream, const std::string& payload) {
    ASSERT_TRUE(relay.sendBinary(RelayStandIn::Frame(s, stream, payload)));
    std::string back;
    // The echo may come back in several frames, each with its own header, so the pieces are joined
    // until the length is reached. A control message or a frame of another flow arriving in
    // between fails the checks, which is what lets this call serve as a probe for silence.
    while (back.size() < payload.size()) {
      auto m = relay.next();
      ASSERT_TRUE(m);
      ASSERT_EQ(m->type, http::MessageType::Binary);
      ASSERT_EQ(m->data.substr(0, 20), RelayStandIn::Frame(s, stream, ""));
      back += m->data.substr(20);
    }
    EXPECT_EQ(back, payload);
  }
  // An enrolled phone and the agent's relay connection.
  std::string connectedPhone() {
    // The order is needed: the agent connects to the relay once it holds a grant of the linked
    // account, so waiting for it before the enrolment would not succeed.
    std::string phone = pair("Phone");
    start();
    EXPECT_EQ(enroll(phone).status, 200);
    EXPECT_TRUE(relay.waitAgent());
    return phone;
  }
  // Polls for effects that send the relay no message, such as a dropped flow or a closed local
  // socket. The condition is tested before the deadline, so it is tried at least once.
  bool waitFor(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + scaled(30s);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST(VornRemoteEnroll, GrantIsStoredOnceAndAnsweredAgain) {
  Fixture f;
  std::string phone = f.pair("Phone");
  f.start();
  auto first = f.enroll(phone);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(first.headers.get("Content-Type"), "application/json");
  auto grant = json::Parse(first.body);
  ASSERT_TRUE(grant);
  EXPECT_EQ((*grant)["deviceId"], phone);
  EXPECT_EQ((*grant)["licenseId"], "lic-1");
  EXPECT_EQ(f.enroll(phone).body, first.body);
  EXPECT_EQ(f.relay.count("POST", "/api/v1/vorn-remote/devices"), 1);
  for (const auto& c : f.relay.calls()) EXPECT_EQ(c.authorization, "Bearer tok-1");

  // The grants file holds the capability of each enrolled phone, so it must be readable and
  // writable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(f.grantsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = json::Parse(*files::ReadFile(f.grantsFile(), 1 << 20));
  EXPECT_EQ(json::Encode((*stored)[phone]), json::Encode(*grant));
  for (const auto& e : std::filesystem::directory_iterator(f.dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".remote-access-")) << e.path();

  // A new account asks the service again; the grants come back at the next start.
  f.link("lic-2", "tok-2");
  auto second = f.enroll(phone);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(f.relay.count("POST", "/api/v1/vorn-remote/devices"), 2);
  // Same order as in the destructor, since the front's handler uses the agent that start() is
  // about to replace.
  f.front->shutdown();
  f.agent->shutdown();
  f.start();
  EXPECT_EQ(f.enroll(phone).body, second.body);
  // Still two calls after the restart: the answer came from the grants file, not from the service.
  EXPECT_EQ(f.relay.count("POST", "/api/v1/vorn-remote/devices"), 2);
}

TEST(VornRemoteEnroll, SecondEnrolmentWaitsForTheFirst) {
  Fixture f;
  std::string phone = f.pair("Phone");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.relay.intercept([&](const RelayStandIn::Call& c) -> std::optional<RelayStandIn::Answer> {
    if (c.method == "POST") released.wait();
    return std::nullopt;
  });
  f.start();
  http::ClientResponse first, second;
  std::thread a([&] { first = f.enroll(phone); });
  // Waits until the first request has reached the service, so the second cannot overtake it and
  // become the one that asks.
  ASSERT_TRUE(f.relay.waitFor("POST", "/api/v1/vorn-remote/devices", 1));
  std::thread b([&] { second = f.enroll(phone); });
  // The second request may be waiting already or may arrive after this; both ways must end in one
  // POST and equal bodies.
  release.set_value();
  a.join();
  b.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(f.relay.count("POST", "/api/v1/vorn-remote/devices"), 1);
}

TEST(VornRemoteEnroll, RefusalsStoreNothing) {
  // `change` edits a grant that is otherwise valid, and null leaves it alone. A failed status or
  // an unreadable body gives 503, while a readable grant with a wrong or empty field gives 502.
  struct Case {
    const char* name;
    int serviceStatus;
    std::function<void(json::Value&)> change;
    int want;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"service down", 500, nullptr, 503, "Remote access could not be enabled"},
      {"redirect", 302, nullptr, 503, "Remote access could not be enabled"},
      {"not json", 200, [](json::Value& v) { v = "nope"; }, 503, "Remote access could not be enabled"},
      {"other device", 200, [](json::Value& v) { v["deviceId"] = "else"; }, 502, "Invalid remote enrollment"},
      {"other account", 200, [](json::Value& v) { v["licenseId"] = "lic-9"; }, 502, "Invalid remote enrollment"},
      {"other identity", 200, [](json::Value& v) { v["fingerprint"] = "x"; }, 502, "Invalid remote enrollment"},
      {"other relay", 200, [](json::Value& v) { v["relayUrl"] = "wss://relay.korvelvorn.com/vorn-remote/"; }, 502,
       "Invalid remote enrollment"},
      {"no grant", 200, [](json::Value& v) { v["capability"] = ""; }, 502, "Invalid remote enrollment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so the check for a missing grants file cannot be upset by an
    // earlier case.
    Fixture f;
    std::string phone = f.pair("Phone");
    f.relay.intercept([&](const RelayStandIn::Call& call) -> std::optional<RelayStandIn::Answer> {
      if (call.method != "POST" || !call.path.ends_with("/devices")) return std::nullopt;
      json::Value v = {{"capability", "cap"}, {"licenseId", "lic-1"}, {"deviceId", phone},
                       {"fingerprint", Fingerprint}, {"relayUrl", f.relay.relayUrl()}};
      if (c.change) c.change(v);
      // A string value goes out raw: `nope` without quotes is not JSON, whereas encoding it would
      // have produced a valid JSON string.
      return RelayStandIn::Answer{c.serviceStatus, v.is_string() ? v.get<std::string>() : json::Encode(v)};
    });
    f.start();
    auto got = f.enroll(phone);
    EXPECT_EQ(got.status, c.want);
    EXPECT_EQ(got.body, c.sentence + "\n");
    EXPECT_FALSE(std::filesystem::exists(f.grantsFile()));
  }
}

TEST(VornRemoteEnroll, LinkUnpairingAndUnwritableFile) {
  Fixture f;
  std::string phone = f.pair("Phone");
  f.start();
  std::filesystem::remove(f.dir + "/cloud-storage.json");
  auto unlinked = f.enroll(phone);
  EXPECT_EQ(unlinked.status, 409);
  EXPECT_EQ(unlinked.body, "Link this Vorn OS to Korvel Cloud first\n");
  // The missing link is noticed before any request is made to the service.
  EXPECT_EQ(f.relay.calls().size(), 0u);
  f.link("lic-1", "tok-1");

  // Unpaired while the service answered: nothing kept, and the service is told to forget.
  f.relay.intercept([&](const RelayStandIn::Call& call) -> std::optional<RelayStandIn::Answer> {
    // Revoking inside the intercept places the unpairing after the agent's request and before the
    // answer it waits for.
    if (call.method == "POST") (void)f.store->revoke(phone);
    return std::nullopt;
  });
  auto gone = f.enroll(phone);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, "Device is no longer paired\n");
  EXPECT_TRUE(f.relay.waitFor("DELETE", "/api/v1/vorn-remote/devices/" + phone, 1));
  f.relay.intercept({});

  // The grants file cannot be replaced: the grant is not kept in memory either.
  std::string other = f.pair("Other");
  // A directory with something in it cannot be replaced by a file, so saving the grants fails
  // here.
  std::filesystem::create_directories(f.grantsFile() + "/blocked");
  auto unsaved = f.enroll(other);
  EXPECT_EQ(unsaved.status, 503);
  EXPECT_EQ(unsaved.body, "Remote access could not be saved\n");
  std::filesystem::remove_all(f.grantsFile());
  EXPECT_EQ(f.enroll(other).status, 200);
  // One POST for the unpaired phone and two for the other. A grant kept in memory after the failed
  // save would have answered the last enrolment without the third.
  EXPECT_EQ(f.relay.count("POST", "/api/v1/vorn-remote/devices"), 3);
}

TEST(VornRemoteRevoke, TellsTheServiceOnlyWhenLinked) {
  Fixture f;
  f.start();
  // The id becomes one path segment: the space turns into %20, the slash into %2F so that it does
  // not split the path, and é into its two UTF-8 bytes. A device without a grant is reported too.
  f.agent->Revoke("never enrolled/é");
  EXPECT_TRUE(f.relay.waitFor("DELETE", "/api/v1/vorn-remote/devices/never%20enrolled%2F%C3%A9", 1));
  std::filesystem::remove(f.dir + "/cloud-storage.json");
  f.agent->Revoke("second");
  f.agent->shutdown();  // joins the revocations' calls
  // The shorter path still counts the first call, so a total of one means that "second" sent
  // nothing once the link was gone.
  EXPECT_EQ(f.relay.count("DELETE", "/api/v1/vorn-remote/devices/"), 1);
}

TEST(VornRemoteRelay, ConnectsOnlyWithAGrantOfTheLinkedAccount) {
  Fixture f;
  std::string phone = f.pair("Phone");
  // Switched before enrolling, so the agent's one grant belongs to lic-2 and is of no use after
  // the link goes back to lic-1.
  f.link("lic-2", "tok-2");
  f.start();
  ASSERT_EQ(f.enroll(phone).status, 200);  // a grant of lic-2
  ASSERT_TRUE(f.relay.waitAgent());
  f.link("lic-1", "tok-1");
  f.relay.dropAgent();
  // The loop keeps asking nothing of the relay while no grant of lic-1 exists; the next
  // enrolment of that account brings the connection back.
  EXPECT_EQ(f.relay.agentConnections(), 1);
  ASSERT_EQ(f.enroll(phone).status, 200);
  ASSERT_TRUE(f.relay.waitAgent());
  EXPECT_EQ(f.relay.agentConnections(), 2);
  // Each of the two connections was preceded by its own request to the service.
  EXPECT_EQ(f.relay.count("POST", "/api/v1/vorn-remote/agent"), 2);
}

TEST(VornRemoteRelay, FlowsCarryBytesBothWaysAndCloseOnce) {
  Fixture f;
  std::string phone = f.connectedPhone();
  std::string s = f.session(phone, 7);
  f.roundTrip(s, 7, "hello");
  // The largest payload a single frame may carry; one byte more ends the connection, as a later
  // test shows.
  f.roundTrip(s, 7, std::string(RelayMaxPayload, 'z'));

  // The relay closes the flow: one "close" back.
  ASSERT_TRUE(f.relay.control("close", s, 7));
  f.expect("close", s, 7);
  EXPECT_TRUE(f.waitFor([&] { return f.echo.ended == 1; }));

  // Stream 0: "opened" without a streamId key.
  ASSERT_TRUE(f.relay.control("open", s, 0));
  // Read with next() because expect() cannot see a missing key. A second "close" for stream 7
  // would also turn up here and fail the type check.
  Control zero = f.next();
  EXPECT_EQ(zero.type, "opened");
  EXPECT_FALSE(zero.hasStream);

  // The local side ends: the agent reports "close".
  std::string s2 = f.session(phone, 3);
  // Stream 0 of the first session and stream 3 of the second; stream 7 is already closed.
  EXPECT_EQ(f.agent->flowCount(), 2u);
  // A viewer leaving takes its flow along, and the other session keeps working. The echo below
  // must be the next message, so a "close" arriving ahead of it would fail the test.
  ASSERT_TRUE(f.relay.control("viewer-disconnected", s2, 0));
  EXPECT_TRUE(f.waitFor([&] { return f.agent->flowCount() == 1; }));
  f.roundTrip(s, 0, "still here");
}

TEST(VornRemoteRelay, IgnoresWhatItMustNotServe) {
  Fixture f;
  std::string phone = f.connectedPhone();
  std::string desktop = f.pair("Desk", "desktop");
  std::string live = f.session(phone, 1);

  // Refused sessions: not a phone, no grant, then the same phone past four sessions.
  std::string lone = f.pair("No grant");
  std::vector<std::string> refused;
  for (const std::string& d : {desktop, lone, std::string("unknown")}) {
    refused.push_back(RelayStandIn::NewSessionId());
    ASSERT_TRUE(f.relay.control("viewer-connected", refused.back(), 0, d));
  }
  // Together with `live` these make four sessions, as many as this phone may hold, so the next one
  // is refused.
  for (int i = 0; i < 3; ++i) f.session(phone, 1);
  refused.push_back(RelayStandIn::NewSessionId());
  ASSERT_TRUE(f.relay.control("viewer-connected", refused.back(), 0, phone));
  // An open in a refused session gets no reply at all, not even a "close".
  for (const auto& s : refused) ASSERT_TRUE(f.relay.control("open", s, 1));
  // Frames for flows never opened, a reused stream id, an unknown type, unknown keys.
  ASSERT_TRUE(f.relay.sendBinary(RelayStandIn::Frame(live, 99, "nobody")));
  ASSERT_TRUE(f.relay.sendBinary(RelayStandIn::Frame(refused[0], 1, "nobody")));
  // Stream 1 is already open in this session. The second open must neither be answered nor disturb
  // the flow, which the probe then uses.
  ASSERT_TRUE(f.relay.control("open", live, 1));
  ASSERT_TRUE(f.relay.sendText(R"({"type":"teleport","sessionId":"x","extra":[1]})"));
  // All of that went unanswered: the next thing the relay hears is this echo.
  f.roundTrip(live, 1, "probe");
  EXPECT_EQ(f.agent->sessionCount(), 4u);
  EXPECT_EQ(f.agent->flowCount(), 4u);
  // Still the first connection: an unknown type or an unknown flow is skipped, while the malformed
  // input of a later test costs the whole connection.
  EXPECT_EQ(f.relay.agentConnections(), 1);
  EXPECT_TRUE(f.relay.waitAgent());
}

TEST(VornRemoteRelay, UnreachableListenerAnswersClose) {
  Fixture f;
  std::string phone = f.pair("Phone");
  vorn::testing::ClosedPort closed;
  f.start(closed.address());
  ASSERT_EQ(f.enroll(phone).status, 200);
  ASSERT_TRUE(f.relay.waitAgent());
  std::string s = RelayStandIn::NewSessionId();
  ASSERT_TRUE(f.relay.control("viewer-connected", s, 0, phone));
  ASSERT_TRUE(f.relay.control("open", s, 5));
  // The local connection fails, so the relay hears "close" in place of "opened" and no flow stays
  // counted.
  f.expect("close", s, 5);
  EXPECT_EQ(f.agent->flowCount(), 0u);
}

// One bad message ends the whole relay connection, not just the flow it names. The frames break
// the size rules (no payload, 9 of the 20 header bytes, one byte too many); the control messages
// break the size, the JSON, a field's type or the session id's form.
TEST(VornRemoteRelay, BadInputEndsTheConnection) {
  struct Case {
    const char* name;
    std::function<Status(Fixture&, const std::string& session)> send;
  };
  const std::vector<Case> cases = {
      {"frame without payload",
       [](Fixture& f, const std::string& s) { return f.relay.sendBinary(RelayStandIn::Frame(s, 1, "")); }},
      {"frame cut short", [](Fixture& f, const std::string& s) { return f.relay.sendBinary(RelayStandIn::Frame(s, 1, "").substr(0, 9)); }},
      {"frame over the limit",
       [](Fixture& f, const std::string& s) {
         return f.relay.sendBinary(RelayStandIn::Frame(s, 1, std::string(RelayMaxPayload + 1, 'x')));
       }},
      {"control over the limit",
       [](Fixture& f, const std::string&) {
         // The padding alone is as long as the limit, so the JSON around it pushes the message
         // over.
         return f.relay.sendText(R"({"type":"close","deviceId":")" + std::string(RelayMaxMessage, 'x') + R"("})");
       }},
      {"control not json", [](Fixture& f, const std::string&) { return f.relay.sendText("{\"type\":"); }},
      {"control of the wrong shape", [](Fixture& f, const std::string&) { return f.relay.sendText(R"({"streamId":"7"})"); }},
      {"session that is no UUID",
       [](Fixture& f, const std::string&) { return f.relay.control("viewer-connected", "session-1", 0, "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string phone = f.connectedPhone();
    // Gives the connection a session and a flow, so the zero counts checked later show a real
    // cleanup.
    std::string s = f.session(phone, 1);
    (void)c.send(f, s);
    // The drop is awaited first; the counts after it then describe what the lost connection left
    // behind.
    EXPECT_TRUE(f.relay.waitAgentGone());
    // Everything of that connection is gone, and the agent comes back with a new ticket.
    EXPECT_TRUE(f.waitFor([&] { return f.agent->flowCount() == 0 && f.agent->sessionCount() == 0; }));
    EXPECT_TRUE(f.waitFor([&] { return f.relay.agentConnections() == 2; }));
    EXPECT_TRUE(f.relay.waitAgent());
    EXPECT_EQ(f.relay.count("POST", "/api/v1/vorn-remote/agent"), 2);
  }
}

// The second number in statm is the resident size in pages. For example, 2560 pages of 4096 bytes
// give 10240 KiB.
std::size_t residentKiB() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// Skips the eight characters of "Threads:"; stoi passes over the blanks before the number. Returns
// -1 if no such line is found.
int threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

TEST(VornRemoteRelay, TenThousandOpensAreCappedPerPhone) {
  Fixture f;
  std::string phone = f.connectedPhone();
  std::vector<std::string> sessions;
  // One flow in each session, so four of the phone's places are taken before memory and threads
  // are measured.
  for (int i = 0; i < 4; ++i) sessions.push_back(f.session(phone, 1));
  const std::size_t before = residentKiB();
  const int threadsBefore = threads();
  // Ids run from 2 to 10001 because stream 1 is in use in each session; n % 4 spreads them, so the
  // cap is shown to count across the phone's sessions.
  for (std::uint32_t n = 2; n < 2 + 10000; ++n) ASSERT_TRUE(f.relay.control("open", sessions[n % 4], n));
  // Twenty more fit under the phone's cap of 24.
  for (std::size_t i = 4; i < RelayFlowsPerPhone; ++i) ASSERT_EQ(f.next().type, "opened") << i;
  // The rest was ignored: a probe on an open flow is the next answer.
  f.roundTrip(sessions[0], 1, "probe");
  EXPECT_EQ(f.agent->flowCount(), RelayFlowsPerPhone);
  // The echo server accepted no more than the cap, so the ignored opens did not even reach the
  // local target.
  EXPECT_EQ(f.echo.accepted, static_cast<int>(RelayFlowsPerPhone));
  // One buffer and one pump per open flow: a flow per open would be 10,000 of each
  // (650 MB of buffers). The margin is the sanitizer's quarantine of freed messages.
  EXPECT_LT(residentKiB(), before + 96 * 1024);
  EXPECT_LE(threads(), threadsBefore + static_cast<int>(RelayFlowsPerPhone) * 2);
  // A closed flow makes room for one more.
  ASSERT_TRUE(f.relay.control("close", sessions[0], 1));
  // The "close" is read before the next open is sent, so the place is known to be free by then.
  f.expect("close", sessions[0], 1);
  ASSERT_TRUE(f.relay.control("open", sessions[0], 50000));
  f.expect("opened", sessions[0], 50000);
}

TEST(VornRemoteRelay, RevokedGrantClosesItsFlows) {
  Fixture f;
  std::string phone = f.connectedPhone();
  // A second enrolled phone shows that the revocation touches one device's session, flow and grant
  // and leaves the rest.
  std::string other = f.pair("Other");
  ASSERT_EQ(f.enroll(other).status, 200);
  std::string mine = f.session(phone, 1);
  std::string theirs = f.session(other, 1);
  f.roundTrip(mine, 1, "before");
  f.agent->Revoke(phone);
  // Checked without waiting: the flow must be gone by the time Revoke returns. The echo server
  // sees its socket end a little later, hence the polling below.
  EXPECT_EQ(f.agent->flowCount(), 1u);
  EXPECT_TRUE(f.waitFor([&] { return f.echo.ended == 1; }));
  // The session is gone with the grant: new flows and frames of it go nowhere.
  ASSERT_TRUE(f.relay.control("open", mine, 2));
  ASSERT_TRUE(f.relay.sendBinary(RelayStandIn::Frame(mine, 1, "after")));
  // Any answer to the open or the frame above would arrive ahead of this echo and fail it.
  f.roundTrip(theirs, 1, "other phone");
  EXPECT_EQ(f.agent->flowCount(), 1u);
  EXPECT_TRUE(f.relay.waitFor("DELETE", "/api/v1/vorn-remote/devices/" + phone, 1));
  auto stored = json::Parse(*files::ReadFile(f.grantsFile(), 1 << 20));
  EXPECT_FALSE(stored->contains(phone));
  EXPECT_TRUE(stored->contains(other));
}

TEST(VornRemoteRelay, SilentRelayLosesTheConnection) {
  Fixture f;
  std::string phone = f.pair("Phone");
  // The agent is built by hand here because start() takes its settings straight from settings().
  VornRemoteSettings s = f.settings();
  s.relayIdle = 300ms;
  s.pingEvery = 1h;  // no pings, so no pongs: the read deadline runs out
  f.agent = StartVornRemote(f.dir, f.echo.address, Fingerprint, f.store, s);
  // The paired phone's id is captured directly, so the X-Device header that enroll() sends plays
  // no part.
  f.front = std::make_unique<http::Server>([&](http::ResponseWriter& w, http::Request& r) {
    f.agent->Enroll(w, r, pairing::PairedDevice{phone, "Phone", "phone"});
  });
  f.frontAddress = *f.front->listen("127.0.0.1:0");
  ASSERT_EQ(f.enroll(phone).status, 200);
  // At least two rather than exactly two: the relay stays silent, so connections keep timing out
  // and the count may pass 2 between polls.
  EXPECT_TRUE(f.waitFor([&] { return f.relay.agentConnections() >= 2; }));
}

}  // namespace
}  // namespace vorn::backend
