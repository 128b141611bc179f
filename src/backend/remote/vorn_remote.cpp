/*
 * Lets paired phones reach a local TCP target through one outbound relay connection. Enrolment
 * obtains and stores a grant per phone, and the background loop connects while some grant matches
 * the linked account. connect() reads the relay's messages on one thread: control messages
 * register sessions and open flows, binary frames go to a flow's local socket, and a pump task per
 * flow carries the answers back. mu_ guards grants, sessions, flows and the current relay pointer,
 * while writeMu_ serialises writes to the relay. Where both are needed, writeMu_ is taken first,
 * and mu_ is not held while waiting on the network.
 */
#include "backend/remote/vorn_remote.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>

#include "backend/cloud/vorn_cloud.hpp"
#include "backend/remote/relay_wire.hpp"
#include "files/atomic_file.hpp"
#include "files/read_file.hpp"
#include "files/unique_fd.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/websocket_client.hpp"
#include "http/writers.hpp"
#include "json/read.hpp"
#include "net/net.hpp"
#include "url/escape.hpp"

namespace vorn::backend {

using namespace std::chrono_literals;

// One relay connection. Its address also serves as its identity: tasks compare it with ws_ to
// learn whether their connection is still the current one.
struct VornRemote::Relay {
  std::unique_ptr<http::WebSocketClient> ws;
  std::string account;
  // The ping task and the flows' pumps; stopped and joined when the connection ends.
  tasks::Group pumps;
};

// One viewer stream joined to one local socket, shared by the flow map, its pump and a write in
// progress.
struct VornRemote::Flow {
  std::string key;
  std::string session;
  std::uint32_t stream = 0;
  std::string device;
  files::UniqueFd fd;
  std::atomic<bool> closed{false};
  // Wakes the pump and any write; the descriptor goes with the last holder.
  void close() {
    // Only the first caller shuts the socket down. The descriptor itself stays open, so its number
    // cannot be reused while another thread is still blocked on it.
    if (!closed.exchange(true)) ::shutdown(fd.get(), SHUT_RDWR);
  }
};

namespace {

constexpr auto ServiceTimeout = 15s;
constexpr auto HandshakeTimeout = 15s;
constexpr auto RelayWriteTimeout = 10s;
constexpr auto LocalWriteTimeout = 5s;
constexpr auto LocalDialTimeout = 3s;
constexpr std::size_t AnswerLimit = 16384;
constexpr std::size_t GrantsFileLimit = 4 * 1024 * 1024;

struct TicketAnswer {
  std::string ticket;
  std::string relayUrl;
  std::string fingerprint;
  void fromJson(json::Fields& f) { f.get("ticket", ticket).get("relayUrl", relayUrl).get("fingerprint", fingerprint); }
};

http::ClientOptions clientOptions(const VornRemoteSettings& s) {
  http::ClientOptions o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(ServiceTimeout);
  // A redirect is not followed, so a 3xx answer makes call() fail.
  o.maxRedirects = 0;
  o.maxBodyBytes = AnswerLimit;
  o.overflow = http::Overflow::Truncate;
  o.caFile = s.caFile;
  o.connectTo = s.connectTo;
  return o;
}

// A failed store lookup counts as "not a phone", so callers refuse access when the store cannot
// answer.
bool isPhone(pairing::Store& store, const std::string& id) {
  auto d = store.Device(id);
  return d && d->role == "phone";
}

}  // namespace

// client_ is built from the settings_ member, not from the moved-from parameter, which relies on
// settings_ being declared before client_.
VornRemote::VornRemote(std::string directory, std::string target, std::string fingerprint,
                       std::shared_ptr<pairing::Store> store, VornRemoteSettings settings)
    : directory_(std::move(directory)),
      target_(std::move(target)),
      fingerprint_(std::move(fingerprint)),
      store_(std::move(store)),
      settings_(std::move(settings)),
      client_(clientOptions(settings_)) {
  // A missing or undecodable file means no grants.
  if (auto data = files::ReadFile(directory_ + "/" + RemoteAccessFile, GrantsFileLimit)) {
    // Decoding goes into a local map, so a file that fails halfway leaves no partial set of grants
    // in caps_.
    std::map<std::string, remoteCapability> caps;
    if (json::DecodeFirst(*data, json::NoLimit, caps, json::Mode::Lenient)) caps_ = std::move(caps);
  }
}

VornRemote::~VornRemote() { shutdown(); }

void VornRemote::start() {
  loop_.start([this](const tasks::Context& ctx) { loop(ctx); });
}

// Stopping the loop also ends a live connection, because connect() closes its socket when the
// loop's token is stopped.
void VornRemote::shutdown() {
  loop_.stop();
  revocations_.stop();
}

std::size_t VornRemote::flowCount() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

std::size_t VornRemote::sessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

bool VornRemote::connected() const {
  std::lock_guard lock(mu_);
  return ws_ != nullptr;
}

Result<std::pair<std::string, std::string>> VornRemote::cloudLink() const {
  vornCloudState link = ReadCloudState(directory_);
  if (link.license.empty() || link.token.empty()) return Error("cloud not linked");
  return std::pair{link.license, link.token};
}

// Transport failures and statuses outside 200..299 both become errors, and `answer` is then left
// untouched.
Status VornRemote::call(const tasks::Context& ctx, const std::string& token, const std::string& method,
                        const std::string& path, const std::string& body, std::string* answer) const {
  http::ClientRequest req;
  req.method = method;
  req.url = settings_.serviceBase + path;
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("Content-Type", "application/json");
  req.body = http::RequestBody::bytes(body);
  auto got = client_.send(ctx, req);
  if (!got) return Error("remote service unavailable");
  if (got->status < 200 || got->status > 299) return Error("remote service status " + std::to_string(got->status));
  if (answer) *answer = std::move(got->body);
  return {};
}

// Call with mu_ held. The whole map is rewritten each time, readable by the owner only because it
// holds the phones' capabilities.
Status VornRemote::saveLocked() {
  json::Object all;
  for (const auto& [id, cap] : caps_) all.always(id, cap);
  files::WriteOptions o;
  o.mode = 0600;
  o.tempPrefix = ".remote-access-";
  o.syncFile = true;
  o.syncDirectory = true;
  return files::WriteReplacing(directory_ + "/" + RemoteAccessFile, all.text(), o);
}

void VornRemote::Enroll(http::ResponseWriter& w, http::Request& r, const pairing::PairedDevice& device) {
  // Enrolments run one at a time, so a second request for the same phone finds the grant saved by
  // the first. This lock is separate from mu_ so that the service call does not hold up live
  // flows.
  std::lock_guard enrolling(enrollMu_);
  auto link = cloudLink();
  if (!link) {
    http::WriteError(w, 409, "Link this Vorn OS to Korvel Cloud first");
    return;
  }
  const std::string& license = link->first;
  std::optional<remoteCapability> grant;
  {
    std::lock_guard lock(mu_);
    auto it = caps_.find(device.id);
    // A stored grant is reused only for the same account and fingerprint. After linking another
    // account, the phone therefore gets a new grant from the service.
    if (it != caps_.end() && it->second.licenseId == license && it->second.fingerprint == fingerprint_) grant = it->second;
  }
  if (!grant) {
    std::string body;
    const std::string request = json::Object().always("deviceId", device.id).always("name", device.name).text();
    remoteCapability got;
    if (!call(r.context(), link->second, "POST", "/devices", request, &body) ||
        !json::DecodeFirst(body, AnswerLimit, got, json::Mode::Lenient)) {
      http::WriteError(w, 503, "Remote access could not be enabled");
      return;
    }
    // The answer must name this device, account, fingerprint and configured relay before it is
    // stored; one mismatch rejects it all.
    if (got.deviceId != device.id || got.licenseId != license || got.fingerprint != fingerprint_ ||
        got.relayUrl != settings_.relayUrl || got.capability.empty()) {
      http::WriteError(w, 502, "Invalid remote enrollment");
      return;
    }
    // The device may have been unpaired during the service call, so the store is asked again.
    // Revoke() then also withdraws the registration just made at the service. It locks mu_ itself,
    // so it has to run before mu_ is taken below.
    auto still = store_->Device(device.id);
    if (!still) {
      if (still.error().is(pairing::NoRows)) {
        Revoke(device.id);
        http::WriteError(w, 401, "Device is no longer paired");
      } else {
        http::WriteError(w, 503, "Remote access could not be enabled");
      }
      return;
    }
    std::lock_guard lock(mu_);
    std::optional<remoteCapability> before;
    if (auto it = caps_.find(device.id); it != caps_.end()) before = it->second;
    caps_[device.id] = got;
    if (!saveLocked()) {
      // The file still holds the old grant; memory follows it.
      if (before) caps_[device.id] = *before;
      else caps_.erase(device.id);
      http::WriteError(w, 503, "Remote access could not be saved");
      return;
    }
    grant = std::move(got);
  }
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  (void)w.write(grant->toJson().line());
}

// Local access ends first and does not depend on the service: the grant, the flows and the
// sessions go under one lock, so a later "open" for an old session finds nothing.
void VornRemote::Revoke(const std::string& deviceId) {
  {
    std::lock_guard lock(mu_);
    if (caps_.erase(deviceId) > 0) (void)saveLocked();
    // Keys are collected first because closeFlowLocked() erases from the map being walked.
    std::vector<std::string> gone;
    for (const auto& [key, flow] : flows_)
      if (flow->device == deviceId) gone.push_back(key);
    for (const auto& key : gone) closeFlowLocked(key, nullptr);
    std::erase_if(sessions_, [&](const auto& s) { return s.second == deviceId; });
  }
  // The service is told in the background, so the caller does not wait for it. The id is captured
  // by value because the task can outlive the argument.
  revocations_.start([this, deviceId](const tasks::Context& ctx) {
    auto link = cloudLink();
    if (!link) return;
    (void)call(ctx.withTimeout(ServiceTimeout), link->second, "DELETE", "/devices/" + url::PathEscape(deviceId), "null",
               nullptr);
  });
}

// connect() returns only when its connection has ended or could not be made, so retryPause
// separates attempts. It also bounds how long a new link or grant waits to be noticed while no
// connection is up.
void VornRemote::loop(const tasks::Context& ctx) {
  while (!ctx.done()) {
    if (auto link = cloudLink()) {
      bool granted = false;
      {
        std::lock_guard lock(mu_);
        // Grants left from another account do not count; without one for the linked account no
        // connection is made.
        for (const auto& [id, cap] : caps_) granted = granted || cap.licenseId == link->first;
      }
      if (granted) connect(ctx, link->first, link->second);
    }
    if (!ctx.sleepFor(settings_.retryPause)) return;
  }
}

// Runs one connection from ticket to teardown: obtain a ticket, dial, publish the relay in ws_,
// read until something fails, then close the flows and join the tasks.
void VornRemote::connect(const tasks::Context& ctx, const std::string& account, const std::string& token) {
  std::string body;
  TicketAnswer ticket;
  if (!call(ctx.withTimeout(ServiceTimeout), token, "POST", "/agent", "{}", &body) ||
      !json::DecodeFirst(body, AnswerLimit, ticket, json::Mode::Lenient))
    return;
  if (ticket.relayUrl != settings_.relayUrl || ticket.ticket.empty() || ticket.fingerprint != fingerprint_) return;

  http::WebSocketOptions o;
  o.headers.set("Authorization", "Bearer " + ticket.ticket);
  o.handshakeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(HandshakeTimeout);
  o.readLimit = RelayMaxMessage;
  o.caFile = settings_.caFile;
  o.connectTo = settings_.connectTo;
  auto dialled = http::WebSocketClient::Connect(ctx, settings_.relayUrl, o);
  if (!dialled) return;

  auto relay = std::make_shared<Relay>();
  relay->ws = std::move(*dialled);
  relay->account = account;
  http::WebSocketClient* ws = relay->ws.get();
  {
    std::lock_guard lock(mu_);
    ws_ = relay;
  }
  // Closing the socket is what wakes the blocked read() on shutdown. The callback is declared
  // after `relay`, so it is unregistered before the socket it points to can go.
  std::stop_callback onStop(ctx.token(), [ws] { ws->close(); });
  const auto idle = settings_.relayIdle;
  ws->setReadDeadline(tasks::Clock::now() + idle);
  // Pongs extend the deadline just as messages do. With the defaults, a ping every 25 s against a
  // 75 s limit means one missing pong does not end a quiet connection.
  ws->onPong([ws, idle](std::string_view) { ws->setReadDeadline(tasks::Clock::now() + idle); });

  // The task keeps a plain pointer: a shared one would let the relay, which owns this group, keep
  // itself alive. The join at the end of connect() keeps the pointer valid.
  relay->pumps.start([this, r = relay.get()](const tasks::Context& pctx) {
    while (pctx.sleepFor(settings_.pingEvery)) {
      std::unique_lock writing(writeMu_);
      {
        std::lock_guard lock(mu_);
        if (ws_.get() != r) return;
      }
      r->ws->setWriteDeadline(tasks::Clock::now() + RelayWriteTimeout);
      if (!r->ws->ping("")) {
        // Closing here makes the read loop fail, and connect() then does the teardown.
        r->ws->close();
        return;
      }
    }
  });

  for (;;) {
    auto m = ws->read();
    if (!m) break;
    ws->setReadDeadline(tasks::Clock::now() + idle);
    // Messages are handled on this thread, so a slow local write or dial delays every other flow.
    // The short local timeouts bound that delay.
    const bool go = m->type == http::MessageType::Binary ? onBinary(relay, m->data) : onControl(relay, m->data);
    if (!go) break;
  }

  ws->close();
  {
    std::lock_guard lock(mu_);
    if (ws_ == relay) ws_.reset();
    for (auto& [key, flow] : flows_) flow->close();
    flows_.clear();
    sessions_.clear();
  }
  relay->pumps.stop();
}

// Only a frame of invalid size ends the connection; a failed local write costs just that one flow.
bool VornRemote::onBinary(const std::shared_ptr<Relay>&, std::string_view message) {
  auto frame = ReadRelayFrame(message);
  if (!frame) return false;
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(RelayFlowKey(frame->session, frame->stream));
    if (it == flows_.end()) return true;  // never opened, or closed already: dropped
    // The shared copy keeps the descriptor open during the send even if the flow is closed
    // meanwhile.
    flow = it->second;
  }
  if (!net::SendAll(flow->fd.get(), frame->payload, tasks::Context().withTimeout(LocalWriteTimeout))) {
    // The pump sees its connection closed and reports "close".
    std::lock_guard lock(mu_);
    closeFlowLocked(flow->key, flow.get());
  }
  return true;
}

// Unreadable messages and a malformed id in "viewer-connected" end the connection. Unknown types
// and refused viewers are ignored.
bool VornRemote::onControl(const std::shared_ptr<Relay>& relay, std::string_view message) {
  auto c = ReadRemoteControl(message);
  if (!c) return false;
  if (c->type == "viewer-connected") {
    if (!ParseSessionId(c->sessionId)) return false;
    // The store is read before mu: a paired phone of this account holding a grant.
    if (!isPhone(*store_, c->deviceId)) return true;
    std::lock_guard lock(mu_);
    auto cap = caps_.find(c->deviceId);
    if (cap == caps_.end() || cap->second.licenseId != relay->account) return true;
    // A repeated session id keeps its first device, so a session cannot be moved to another phone
    // while it is registered.
    if (sessions_.contains(c->sessionId) || sessions_.size() >= RelaySessionCap) return true;
    sessions_[c->sessionId] = c->deviceId;
  } else if (c->type == "viewer-disconnected") {
    std::lock_guard lock(mu_);
    // The map is sorted, so the keys of one session lie together from lower_bound on. The slash
    // keeps an id from matching a longer one that starts with it: "ab/" matches "ab/7" but not
    // "abc/7".
    const std::string prefix = c->sessionId + "/";
    std::vector<std::string> gone;
    for (auto it = flows_.lower_bound(prefix); it != flows_.end() && it->first.starts_with(prefix); ++it)
      gone.push_back(it->first);
    for (const auto& key : gone) closeFlowLocked(key, nullptr);
    sessions_.erase(c->sessionId);
  } else if (c->type == "open") {
    openFlow(relay, c->sessionId, c->streamId);
  } else if (c->type == "close") {
    std::lock_guard lock(mu_);
    // The pump wakes, finds its flow gone and still sends its own "close" while the session
    // stands.
    closeFlowLocked(RelayFlowKey(c->sessionId, c->streamId), nullptr);
  }
  return true;
}

// Checks under the lock, dials without it, then checks again before registering the flow. Requests
// for an unknown session, a duplicate key or a phone at its limit get no answer; a failed dial is
// answered with "close".
void VornRemote::openFlow(const std::shared_ptr<Relay>& relay, const std::string& session, std::uint32_t stream) {
  const std::string key = RelayFlowKey(session, stream);
  std::string device;
  {
    std::lock_guard lock(mu_);
    auto s = sessions_.find(session);
    if (s == sessions_.end() || flows_.contains(key)) return;
    device = s->second;
    std::size_t held = 0;
    // Flows are counted per phone across its sessions: with 10 in one and 14 in another, a further
    // "open" is ignored.
    for (const auto& [k, f] : flows_) held += f->device == device;
    if (held >= RelayFlowsPerPhone) return;
  }
  if (!isPhone(*store_, device)) return;
  auto fd = net::DialTcp(target_, tasks::Context().withTimeout(LocalDialTimeout));
  if (!fd) {
    (void)controlOn(relay, "close", session, stream);
    return;
  }
  // The flow carries a phone's requests and answers: no waiting to coalesce small writes.
  const int one = 1;
  (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto flow = std::make_shared<Flow>();
  flow->key = key;
  flow->session = session;
  flow->stream = stream;
  flow->device = device;
  flow->fd = std::move(*fd);
  {
    std::lock_guard lock(mu_);
    // A revocation may have removed the session during the dial, so the earlier result no longer
    // proves access.
    auto s = sessions_.find(session);
    if (ws_ != relay || s == sessions_.end() || s->second != device || flows_.contains(key)) {
      flow->close();
      return;
    }
    flows_[key] = flow;
  }
  // "opened" is written before the pump starts, so it precedes the flow's first data frame.
  if (!controlOn(relay, "opened", session, stream)) {
    std::lock_guard lock(mu_);
    closeFlowLocked(key, flow.get());
    return;
  }
  relay->pumps.start([this, r = relay.get(), flow](const tasks::Context& ctx) mutable {
    // The pump holds the relay by address: the relay outlives its pumps.
    std::shared_ptr<Relay> held;
    {
      // If the connection has ended by now, `held` stays empty and the flow is just closed.
      std::lock_guard lock(mu_);
      if (ws_.get() == r) held = ws_;
    }
    if (held) pump(held, std::move(flow), ctx);
    else flow->close();
  });
}

// Carries bytes from the local socket to the relay until end of stream, an error or flowIdle
// without local data; bytes from the phone do not extend that wait.
void VornRemote::pump(const std::shared_ptr<Relay>& relay, std::shared_ptr<Flow> flow, const tasks::Context& ctx) {
  if (auto id = ParseSessionId(flow->session)) {
    std::string buffer(RelayMaxMessage, '\0');
    // The header is written once and each read lands right behind it, so no payload is copied: 100
    // bytes received go out as a 120-byte frame.
    WriteRelayHeader(buffer.data(), *id, flow->stream);
    for (;;) {
      auto got = net::Receive(flow->fd.get(), buffer.data() + RelayHeaderBytes, RelayMaxPayload,
                              ctx.withTimeout(settings_.flowIdle));
      if (!got || *got == 0) break;
      if (!writeFlow(relay, flow, std::string_view(buffer.data(), RelayHeaderBytes + *got))) break;
    }
  }
  bool report = false;
  {
    std::lock_guard lock(mu_);
    // Passing this flow leaves a newer one under the same key alone. "close" is reported only if
    // the connection is still current and the session still belongs to this phone.
    closeFlowLocked(flow->key, flow.get());
    auto s = sessions_.find(flow->session);
    report = ws_ == relay && s != sessions_.end() && s->second == flow->device;
  }
  flow->close();
  if (report) (void)controlOn(relay, "close", flow->session, flow->stream);
}

Status VornRemote::writeOn(const std::shared_ptr<Relay>& relay, bool text, std::string_view data) {
  // Held for the whole write, so that messages do not interleave and the deadline belongs to this
  // write. mu_ is needed only for the check, so a slow relay does not block the rest of the state.
  std::lock_guard writing(writeMu_);
  {
    std::lock_guard lock(mu_);
    if (ws_ != relay) return Error("use of closed network connection");
  }
  relay->ws->setWriteDeadline(tasks::Clock::now() + RelayWriteTimeout);
  return relay->ws->write(text ? http::MessageType::Text : http::MessageType::Binary, data);
}

Status VornRemote::controlOn(const std::shared_ptr<Relay>& relay, const std::string& type, const std::string& session,
                             std::uint32_t stream) {
  remoteControl c{type, session, stream, ""};
  return writeOn(relay, true, c.toJson().text());
}

// Unlike writeOn(), this also requires the flow to be the registered one. Data read just before a
// close or revocation is dropped if the flow is removed before this check.
Status VornRemote::writeFlow(const std::shared_ptr<Relay>& relay, const std::shared_ptr<Flow>& flow,
                             std::string_view frame) {
  std::lock_guard writing(writeMu_);
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(flow->key);
    if (ws_ != relay || it == flows_.end() || it->second != flow) return Error("use of closed network connection");
  }
  relay->ws->setWriteDeadline(tasks::Clock::now() + RelayWriteTimeout);
  return relay->ws->write(http::MessageType::Binary, frame);
}

// A missing key is no error, since the relay, a revocation and the pump can each close the same
// flow. Erasing drops only the map's reference; the pump may still hold the flow.
void VornRemote::closeFlowLocked(const std::string& key, const Flow* expected) {
  auto it = flows_.find(key);
  if (it == flows_.end() || (expected && it->second.get() != expected)) return;
  it->second->close();
  flows_.erase(it);
}

std::shared_ptr<VornRemote> StartVornRemote(const std::string& directory, const std::string& target,
                                            const std::string& fingerprint, std::shared_ptr<pairing::Store> store,
                                            VornRemoteSettings settings) {
  auto agent = std::make_shared<VornRemote>(directory, target, fingerprint, std::move(store), std::move(settings));
  agent->start();
  return agent;
}

}  // namespace vorn::backend
