/*
 * Serves two host names from one TLS server: serve() answers JSON calls and hands out tickets, and
 * relay() trades a ticket for the agent's WebSocket, which it reads until the connection ends. On
 * the other side viewer() opens a plain loopback port, and each connection accepted there becomes
 * a flow with its own stream number, carried over that WebSocket in binary frames. Handlers,
 * viewer tasks and the test share their state under mu_, and changed_ wakes those waiting on it.
 * Unless an intercept answers, a call needs a token added beforehand.
 */
#include "support/relay_standin.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "net/net.hpp"
#include "support/time_scale.hpp"

namespace vorn::testing {
namespace {

constexpr std::string_view ApiPath = "/api/v1/vorn-remote";
// When this many messages wait unread, relay() drops the oldest for each new one, so a test that
// never calls next() cannot grow the queue without bound.
constexpr std::size_t QueueCap = 100000;

// A missing key and a value that is not a string both read as "", so callers need no type check of
// their own.
std::string text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The relay's own reading of a frame's session bytes.
std::string sessionText(std::string_view raw) {
  // Sixteen bytes give 32 digits, grouped 8-4-4-4-12 to match the session part of the keys in
  // flows_. The input must hold those bytes; relay() checks the frame's size first.
  std::string hex = crypto::HexEncode(std::string(raw.substr(0, 16)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace

// Shared by runFlow(), flows_ and, during a write, relay(). The descriptor closes with the last
// reference, so its number cannot be reused while one of them still holds the flow.
struct RelayStandIn::Flow {
  int fd = -1;
  int state = 0;  // 0 asked, 1 opened, 2 closed by the agent
  ~Flow() {
    if (fd >= 0) ::close(fd);
  }
};

RelayStandIn::RelayStandIn(std::string fingerprint) : fingerprint_(std::move(fingerprint)) {
  // One certificate names both hosts because they share the listener; serve() tells them apart by
  // the Host header.
  auto issued = ca_.issue({ServiceHost, RelayHost});
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  auto tls = http::TlsConfig::fromFiles(issued.cert, issued.key);
  EXPECT_TRUE(tls) << tls.error().text();
  if (!tls) return;
  auto bound = server_->listenTls("127.0.0.1:0", *tls);
  EXPECT_TRUE(bound) << bound.error().text();
  if (bound) address_ = *bound;
}

RelayStandIn::~RelayStandIn() {
  // Dropping the agent first ends relay()'s read loop, which also shuts the flows' sockets down.
  // The listening descriptors close last, since acceptFlows() polls them until viewers_ is
  // stopped.
  dropAgent();
  viewers_.stop();
  server_->shutdown();
  for (int fd : listeners_) ::close(fd);
}

void RelayStandIn::addToken(const std::string& token, const std::string& license) {
  std::lock_guard lock(mu_);
  tokens_[token] = license;
}

void RelayStandIn::intercept(Intercept f) {
  std::lock_guard lock(mu_);
  intercept_ = std::move(f);
}

std::vector<RelayStandIn::Call> RelayStandIn::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int RelayStandIn::count(const std::string& method, const std::string& prefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // rfind with position 0 is a starts-with test: "/api" counts "/api/v1" but not "/x/api".
  for (const Call& c : calls_) n += c.method == method && c.path.rfind(prefix, 0) == 0;
  return n;
}

bool RelayStandIn::waitFor(const std::string& method, const std::string& prefix, int n,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The whole log is recounted on each wake, so calls that arrived before the wait began count
  // too.
  return changed_.wait_for(lock, scaled(limit), [&] {
    int seen = 0;
    for (const Call& c : calls_) seen += c.method == method && c.path.rfind(prefix, 0) == 0;
    return seen >= n;
  });
}

int RelayStandIn::agentConnections() const {
  std::lock_guard lock(mu_);
  return agentConnections_;
}

bool RelayStandIn::waitAgent(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, scaled(limit), [&] { return agent_ != nullptr; });
}

bool RelayStandIn::waitAgentGone(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, scaled(limit), [&] { return agent_ == nullptr; });
}

Status RelayStandIn::send(http::MessageType type, const std::string& data) {
  // The pointer is copied under the lock and written to outside it: relay() needs mu_ for the
  // messages it reads, and the copy keeps the socket object alive if the agent leaves meanwhile.
  std::shared_ptr<http::WebSocket> ws;
  {
    std::lock_guard lock(mu_);
    ws = agent_;
  }
  if (!ws) return Error("no agent connection");
  return ws->write(type, data, tasks::Context().withTimeout(scaled(std::chrono::seconds(10))));
}

Status RelayStandIn::sendText(const std::string& t) { return send(http::MessageType::Text, t); }

Status RelayStandIn::sendBinary(const std::string& bytes) { return send(http::MessageType::Binary, bytes); }

Status RelayStandIn::control(const std::string& type, const std::string& session, std::uint32_t stream,
                             const std::string& device) {
  // Empty strings and stream 0 mean "leave the field out": an "open" for stream 3 carries type,
  // sessionId and streamId, but no deviceId.
  json::Value v = json::Value::object();
  v["type"] = type;
  if (!session.empty()) v["sessionId"] = session;
  if (stream != 0) v["streamId"] = stream;
  if (!device.empty()) v["deviceId"] = device;
  return sendText(json::Encode(v));
}

std::optional<http::Message> RelayStandIn::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Only messages relay() did not use itself arrive here; data and "opened" or "close" for a live
  // flow are consumed there.
  if (!changed_.wait_for(lock, scaled(limit), [&] { return !queue_.empty(); })) return std::nullopt;
  http::Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::size_t RelayStandIn::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void RelayStandIn::dropAgent() {
  std::shared_ptr<http::WebSocket> ws;
  {
    std::lock_guard lock(mu_);
    ws = agent_;
  }
  // Closed without mu_ held, because relay() takes it on the way out to clear agent_, which is
  // what the wait below looks for.
  if (ws) ws->close();
  waitAgentGone();
}

std::string RelayStandIn::Frame(const std::string& session, std::uint32_t stream, std::string_view payload) {
  std::string hex;
  for (char c : session)
    if (c != '-') hex += c;
  auto raw = crypto::HexDecode(hex);
  // Text that is not hex yields sixteen zero bytes, and the resize pads or cuts other lengths, so
  // the stream number starts at offset 16 whatever the session was.
  std::string f = raw ? *raw : std::string(16, '\0');
  f.resize(16, '\0');
  // Big-endian, highest byte first: stream 258 is sent as 00 00 01 02.
  for (int i = 3; i >= 0; --i) f += static_cast<char>(stream >> (8 * i) & 0xff);
  f.append(payload);
  return f;
}

std::string RelayStandIn::NewSessionId() {
  std::string raw = crypto::RandomBytes(16);
  // Sets the version and variant bits of a random (version 4) UUID: a sixth byte of 0xab becomes
  // 0x4b, an eighth of 0xff becomes 0xbf, counting from zero.
  raw[6] = static_cast<char>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<char>((raw[8] & 0x3f) | 0x80);
  return sessionText(raw);
}

void RelayStandIn::serve(http::ResponseWriter& w, http::Request& r) {
  // The name must match whole or be followed by a colon and port, so a longer host name that
  // merely begins with it is not taken for the relay.
  if (r.host() == RelayHost || r.host().rfind(std::string(RelayHost) + ":", 0) == 0) return relay(w, r);
  Call c{r.method(), r.target(), std::string(r.header("Authorization")), ""};
  r.limitBody(1 << 20);
  c.body = r.readAll().valueOr("");
  Intercept hook;
  std::string license;
  {
    // The call is logged before it is answered, so waitFor() may return while the reply is still
    // pending. The hook is copied here and run after unlocking, which lets it call methods that
    // take mu_.
    std::lock_guard lock(mu_);
    calls_.push_back(c);
    changed_.notify_all();
    hook = intercept_;
    if (c.authorization.rfind("Bearer ", 0) == 0) {
      auto it = tokens_.find(c.authorization.substr(7));
      if (it != tokens_.end()) license = it->second;
    }
  }
  std::optional<Answer> a = hook ? hook(c) : std::nullopt;
  if (!a) {
    // A path outside the API prefix becomes "", which matches no route and ends in the 404, or in
    // the 401 when the token is unknown.
    const std::string path = c.path.rfind(ApiPath, 0) == 0 ? c.path.substr(ApiPath.size()) : "";
    auto body = json::ParseFirst(c.body);
    json::Value in = body && body->is_object() ? *body : json::Value::object();
    if (license.empty()) {
      a = Answer{401, R"({"error":"unauthorized"})"};
    } else if (path == "/devices" && c.method == "POST") {
      json::Value g = json::Value::object();
      g["capability"] = "cap-" + crypto::HexEncode(crypto::RandomBytes(16));
      g["licenseId"] = license;
      g["deviceId"] = text(in, "deviceId");
      g["fingerprint"] = fingerprint_;
      g["relayUrl"] = relayUrl();
      a = Answer{200, json::Encode(g)};
    } else if (path.rfind("/devices/", 0) == 0 && c.method == "DELETE") {
      a = Answer{204, ""};
    } else if (path == "/agent" && c.method == "POST") {
      const std::string ticket = crypto::HexEncode(crypto::RandomBytes(16));
      {
        // Stored before the reply goes out, so the agent can present the ticket as soon as it has
        // read it.
        std::lock_guard lock(mu_);
        tickets_[ticket] = license;
      }
      json::Value t = json::Value::object();
      t["ticket"] = ticket;
      t["relayUrl"] = relayUrl();
      t["fingerprint"] = fingerprint_;
      a = Answer{200, json::Encode(t)};
    } else {
      a = Answer{404, "{}"};
    }
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(a->status);
  if (!a->body.empty()) (void)w.write(a->body);
}

void RelayStandIn::relay(http::ResponseWriter& w, http::Request& r) {
  std::string auth(r.header("Authorization"));
  {
    std::lock_guard lock(mu_);
    // Erasing is the check, so a ticket works once and a reconnecting agent needs a new one. It
    // runs before the path is compared, so a wrong path spends the ticket too.
    const bool known = auth.rfind("Bearer ", 0) == 0 && tickets_.erase(auth.substr(7)) == 1;
    if (r.path() != "/vorn-remote" || !known) {
      w.writeHeader(401);
      return;
    }
  }
  http::UpgradeOptions o;
  o.readLimit = 1 << 20;
  auto up = http::Upgrade(w, r, o);
  if (!up) return;
  std::shared_ptr<http::WebSocket> ws(std::move(*up));
  {
    std::lock_guard lock(mu_);
    agent_ = ws;
    ++agentConnections_;
    changed_.notify_all();
  }
  for (;;) {
    auto m = ws->read();
    if (!m) break;
    std::unique_lock lock(mu_);
    // Sixteen session bytes and four stream bytes come first; a frame with no payload after them
    // goes to the queue.
    if (m->type == http::MessageType::Binary && m->data.size() > 20) {
      std::uint32_t stream = 0;
      // The cast keeps bytes above 0x7f from being sign-extended into the higher bits.
      for (int i = 16; i < 20; ++i) stream = stream << 8 | static_cast<std::uint8_t>(m->data[i]);
      auto it = flows_.find(sessionText(m->data) + "/" + std::to_string(stream));
      if (it != flows_.end() && it->second->state == 1) {
        // This reference keeps the socket open while the lock is released, so a slow viewer does
        // not block everyone else who needs mu_.
        std::shared_ptr<Flow> flow = it->second;
        lock.unlock();
        // The phone's socket: a write that cannot finish drops that flow.
        if (!net::SendAll(flow->fd, std::string_view(m->data).substr(20), tasks::Context().withTimeout(std::chrono::seconds(5))))
          ::shutdown(flow->fd, SHUT_RDWR);
        continue;
      }
    } else if (m->type == http::MessageType::Text) {
      auto v = json::ParseFirst(m->data);
      if (v && v->is_object()) {
        const std::string type = text(*v, "type");
        std::uint32_t stream = v->contains("streamId") && (*v)["streamId"].is_number_unsigned()
                                   ? (*v)["streamId"].get<std::uint32_t>()
                                   : 0;
        auto it = flows_.find(text(*v, "sessionId") + "/" + std::to_string(stream));
        if (it != flows_.end() && (type == "opened" || type == "close")) {
          // Only a flow still waiting can open; a late "opened" does not revive a closed one.
          if (type == "opened" && it->second->state == 0) it->second->state = 1;
          if (type == "close") {
            it->second->state = 2;
            ::shutdown(it->second->fd, SHUT_RDWR);
          }
          changed_.notify_all();
          continue;
        }
      }
    }
    if (queue_.size() >= QueueCap) queue_.pop_front();
    queue_.push_back(std::move(*m));
    changed_.notify_all();
  }
  ws->close();
  std::lock_guard lock(mu_);
  // A newer connection may have taken agent_ over, and it must not be cleared by the older one
  // ending.
  if (agent_ == ws) agent_.reset();
  for (auto& [key, flow] : flows_) {
    flow->state = 2;
    ::shutdown(flow->fd, SHUT_RDWR);
  }
  changed_.notify_all();
}

std::string RelayStandIn::viewer(const std::string& session, const std::string& device) {
  // The session is announced before the port exists, so the agent is told of it ahead of any
  // "open" that names it.
  EXPECT_TRUE(control("viewer-connected", session, 0, device));
  auto l = http::ListenTcp("127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().text();
  if (!l) return "";
  const int fd = l->fd.release();
  {
    std::lock_guard lock(mu_);
    listeners_.push_back(fd);
  }
  viewers_.start([this, fd, session](const tasks::Context& ctx) { acceptFlows(fd, session, ctx); });
  return l->address;
}

void RelayStandIn::acceptFlows(int listenFd, std::string session, const tasks::Context& ctx) {
  while (net::WaitReady(listenFd, POLLIN, ctx)) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    viewers_.start([this, fd, session](const tasks::Context& fctx) { runFlow(fd, session, fctx); });
  }
}

void RelayStandIn::runFlow(int fd, std::string session, const tasks::Context& ctx) {
  auto flow = std::make_shared<Flow>();
  flow->fd = fd;
  std::uint32_t stream;
  std::string key;
  {
    std::lock_guard lock(mu_);
    stream = nextStream_++;
    key = session + "/" + std::to_string(stream);
    // Registered before "open" is sent: relay() looks the reply up by this key, and an "opened"
    // that found no flow would be queued and leave this one waiting.
    flows_[key] = flow;
  }
  bool opened = false;
  if (control("open", session, stream)) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, scaled(std::chrono::seconds(30)), [&] { return flow->state != 0 || ctx.done(); });
    opened = flow->state == 1;
  }
  if (opened) {
    std::string buf(65536, '\0');
    for (;;) {
      // Reading starts only once the agent has opened the stream; bytes sent earlier wait in the
      // socket's buffer.
      auto got = net::Receive(fd, buf.data(), buf.size(), ctx);
      if (!got || *got == 0) break;
      if (!sendBinary(Frame(session, stream, std::string_view(buf.data(), *got)))) break;
    }
    bool report;
    {
      std::lock_guard lock(mu_);
      // Still 1 means the viewer's side or a failed send ended the flow, so the agent is told. At
      // 2 the agent closed it or went away, and no "close" is sent back.
      report = flow->state == 1;
    }
    if (report) (void)control("close", session, stream);
  }
  {
    std::lock_guard lock(mu_);
    flows_.erase(key);
  }
}

}  // namespace vorn::testing
