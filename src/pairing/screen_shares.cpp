/*
 * Takes a desktop's wish to see the display from a first request to a running byte tunnel. A
 * request is filed under the digest of its exchange secret, which the desktop keeps for polling
 * and connecting, while the phone finds the same entry through a second token to read the name and
 * approve. Connecting consumes the approved entry and copies bytes both ways until one side ends,
 * time runs out, the server stops or a recheck of the desktop fails. The handlers share the
 * request table and the active flag under mu_, which is not held while the tunnel runs.
 */
#include "pairing/screen_shares.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "http/writers.hpp"
#include "json/object.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "pairing/checks.hpp"
#include "pairing/peer_body.hpp"
#include "text/ascii.hpp"

namespace vorn::pairing {
namespace {

// Bounds how long a running session waits for the store on a recheck; a slower answer counts as a
// refusal.
constexpr auto CheckLimit = std::chrono::seconds(2);
constexpr std::string_view Busy = "Another remote screen session is in progress.";
constexpr std::string_view SwitchingHead =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: korvel-screen\r\n\r\n";

// stat follows symbolic links, so a link to a socket passes. This says nothing about a listener; a
// socket nobody serves only shows up when tunnel() dials it.
bool isUnixSocket(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Hashes the whole header value, scheme included, so later calls must send exactly the header that
// request() saw.
std::string ownerOf(const http::Request& r) { return crypto::Sha256(r.header("Authorization")); }

// Ends when both copies of a session are told to; each copy reports its end once.
struct Ends {
  std::mutex mu;
  std::condition_variable_any cv;
  int ended = 0;
  // The count changes under the mutex, so the waiting session cannot miss an end between testing
  // its condition and going to sleep.
  void report() {
    {
      std::lock_guard lock(mu);
      ++ended;
    }
    cv.notify_all();
  }
};

}  // namespace

ScreenShares::ScreenShares(ScreenSettings settings, std::shared_ptr<Store> store)
    : settings_(std::move(settings)), store_(std::move(store)) {}

// Serves request lifetimes only; tunnel() reads the real clock for its deadline and rechecks.
tasks::Clock::time_point ScreenShares::now() const { return settings_.now ? settings_.now() : tasks::Clock::now(); }

void ScreenShares::request(http::ResponseWriter& w, http::Request& r) {
  if (!isUnixSocket(settings_.displaySocket)) {
    http::WriteError(w, 503, "Remote screen is not available on this Vorn OS installation.");
    return;
  }
  detail::PeerBody body;
  if (!detail::readPeerBody(w, r, body)) return;
  // Taken as given: a name the desktop padded is shown padded to the phone.
  if (!ValidDeviceName(body.name)) {
    http::WriteError(w, 400, "Invalid viewer name.");
    return;
  }
  const std::string phoneToken = crypto::NewToken();
  const std::string exchange = crypto::NewToken();
  const auto t = now();
  {
    std::lock_guard lock(mu_);
    // Pruning comes first so that dead entries do not use up maxPending. With a lifetime of 120 s,
    // an entry made at second 0 is dropped from second 120 on. Approved entries not yet connected
    // still count.
    std::erase_if(requests_, [t](const auto& kv) { return kv.second.expires <= t; });
    if (active_ || requests_.size() >= settings_.maxPending) {
      http::WriteError(w, 409, Busy);
      return;
    }
    requests_[crypto::Sha256(exchange)] =
        Pending{ownerOf(r), crypto::Sha256(phoneToken), body.name, t + settings_.requestLifetime, false};
  }
  http::WriteJson(w, 200, json::Object().always("exchange", exchange).always("token", phoneToken).text());
}

void ScreenShares::status(http::ResponseWriter& w, http::Request& r) {
  detail::PeerBody body;
  if (!detail::readPeerBody(w, r, body)) return;
  if (!WellFormedSecret(body.token)) {
    http::WriteError(w, 400, "Invalid screen request.");
    return;
  }
  bool approved = false;
  {
    std::lock_guard lock(mu_);
    auto it = requests_.find(crypto::Sha256(body.token));
    // An unknown, foreign or expired request gets the same answer, and so does one that connect()
    // has already consumed.
    if (it == requests_.end() || it->second.owner != ownerOf(r) || it->second.expires <= now()) {
      http::WriteError(w, 404, "Screen approval expired. Open it again.");
      return;
    }
    approved = it->second.approved;
  }
  http::WriteJson(w, 200, json::Object().always("approved", approved).text());
}

// Scans because the map is keyed by the other secret; maxPending keeps it short. The pointer leads
// into the map, so it must not be used after mu_ is released.
ScreenShares::Pending* ScreenShares::byPhoneToken(const std::string& token) {
  const std::string digest = crypto::Sha256(token);
  const auto t = now();
  for (auto& [key, p] : requests_)
    if (p.token == digest && !p.approved && p.expires > t) return &p;
  return nullptr;
}

void ScreenShares::details(http::ResponseWriter& w, http::Request& r) {
  detail::PeerBody body;
  if (!detail::readPeerBody(w, r, body)) return;
  if (!WellFormedSecret(body.token)) {
    http::WriteError(w, 400, "Invalid screen approval.");
    return;
  }
  std::string name;
  {
    std::lock_guard lock(mu_);
    Pending* p = byPhoneToken(body.token);
    if (!p) {
      http::WriteError(w, 404, "Screen approval expired or was already used.");
      return;
    }
    name = p->name;
  }
  http::WriteJson(w, 200, json::Object().always("name", name).text());
}

void ScreenShares::approve(http::ResponseWriter& w, http::Request& r) {
  detail::PeerBody body;
  if (!detail::readPeerBody(w, r, body)) return;
  if (!WellFormedSecret(body.token)) {
    http::WriteError(w, 400, "Invalid screen approval.");
    return;
  }
  {
    std::lock_guard lock(mu_);
    Pending* p = byPhoneToken(body.token);
    if (!p) {
      http::WriteError(w, 404, "Screen approval expired or was already used.");
      return;
    }
    // The expiry is not extended: an approval at second 100 of 120 leaves the desktop 20 seconds
    // to connect. A second approval finds nothing, since byPhoneToken() skips approved entries.
    p->approved = true;
  }
  w.writeHeader(204);
}

void ScreenShares::connect(http::ResponseWriter& w, http::Request& r) {
  const std::string secret(r.header("X-Vorn-Screen"));
  if (!text::EqualFold(r.header("Upgrade"), "korvel-screen") || !WellFormedSecret(secret)) {
    http::WriteError(w, 400, "Open a remote screen from Korvel Desk.");
    return;
  }
  // The value 11 stands for HTTP/1.1, the version whose Upgrade mechanism the 101 answer relies
  // on.
  if (r.version() != 11) {
    http::WriteError(w, 400, "Remote screen requires HTTP/1.1.");
    return;
  }
  {
    std::lock_guard lock(mu_);
    auto it = requests_.find(crypto::Sha256(secret));
    if (it == requests_.end() || !it->second.approved || it->second.owner != ownerOf(r) || it->second.expires <= now()) {
      http::WriteError(w, 403, "Approve this screen session on your phone.");
      return;
    }
    // Tested before the entry is erased, so a desktop turned away here keeps its approval and can
    // try again until it expires.
    if (active_) {
      http::WriteError(w, 409, Busy);
      return;
    }
    // Set under the same lock as the test above, so two simultaneous connects cannot both go on.
    active_ = true;
    // One approval opens one session.
    requests_.erase(it);
  }
  // Frees the session slot on every way out of tunnel(), a failed dial included. It is created
  // after the lock above has been released, because its destructor takes mu_ itself.
  struct ClearActive {
    ScreenShares* self;
    ~ClearActive() {
      std::lock_guard lock(self->mu_);
      self->active_ = false;
    }
  } clear{this};

  // The store looks up the bare credential, whereas ownerOf() digests the full header.
  std::string credential(r.header("Authorization"));
  if (credential.starts_with("Bearer ")) credential.erase(0, 7);
  tunnel(w, r, credential);
}

void ScreenShares::tunnel(http::ResponseWriter& w, http::Request& r, const std::string& credential) {
  // Dialled before the connection is taken over, while a failure can still be answered as ordinary
  // HTTP.
  auto display = net::DialUnix(settings_.displaySocket, r.context().withTimeout(std::chrono::seconds(2)));
  if (!display) {
    log::Printf("Remote screen: {}", display.error().text());
    http::WriteError(w, 503, "Vorn OS could not connect to its display.");
    return;
  }
  auto taken = w.takeOver();
  if (!taken) return;
  http::Connection& client = **taken;
  const int displayFd = display->get();
  const auto deadline = tasks::Clock::now() + settings_.sessionLimit;
  if (!client.writeAll(SwitchingHead, deadline).ok()) return;

  // The copies stop with the server, at the session's deadline, or when told to below.
  auto cancellable = r.context().withDeadline(deadline).withCancel();
  const tasks::Context copyCtx = cancellable.first;
  std::stop_source stopCopies = cancellable.second;
  Ends ends;
  // Desktop to display. A read error, an end of stream or a failed send ends the copy, and its
  // report wakes the loop below.
  std::jthread up([&, ctx = copyCtx] {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto n = client.readSome(buf.data(), buf.size(), deadline);
      if (!n || *n == 0) break;
      if (!net::SendAll(displayFd, std::string_view(buf.data(), *n), ctx).ok()) break;
    }
    ends.report();
  });
  std::jthread down([&, ctx = copyCtx] {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto n = net::Receive(displayFd, buf.data(), buf.size(), ctx);
      if (!n || *n == 0) break;
      if (!client.writeAll(std::string_view(buf.data(), *n), deadline).ok()) break;
    }
    ends.report();
  });

  const std::stop_token serverStop = r.stopToken();
  // Lives outside the loop because a future from std::async blocks in its destructor until its
  // task is done. A late check is thus finished before this method returns, while the credential
  // it refers to still exists.
  std::vector<std::future<bool>> checks;
  auto nextCheck = tasks::Clock::now() + settings_.recheck;
  for (;;) {
    // Sleeps until a copy ends, the server stops, or the nearer of the next check and the
    // deadline; with the defaults that is a wake-up every 15 seconds within 30 minutes.
    std::unique_lock lock(ends.mu);
    const bool ended =
        ends.cv.wait_until(lock, serverStop, std::min(nextCheck, deadline), [&] { return ends.ended > 0; });
    if (ended || serverStop.stop_requested() || tasks::Clock::now() >= deadline) break;
    // Released so that the copies can report while the store is being asked.
    lock.unlock();
    if (tasks::Clock::now() >= nextCheck) {
      // A revoked desktop loses its screen at the next check, and so does one whose store
      // cannot answer in time; a late answer is waited for only once the session is over.
      checks.push_back(std::async(std::launch::async, [this, &credential] { return store_->authenticate(credential).ok(); }));
      if (checks.back().wait_for(CheckLimit) != std::future_status::ready || !checks.back().get()) break;
      checks.pop_back();
      nextCheck = tasks::Clock::now() + settings_.recheck;
    }
  }
  // Both sockets are shut down before the joins because a copy may be blocked in a read, and the
  // client's reads are given only the deadline, not the stoppable context.
  client.shutdown();
  ::shutdown(displayFd, SHUT_RDWR);
  stopCopies.request_stop();
  up.join();
  down.join();
}

}  // namespace vorn::pairing
