/*
 * Plays the portal over real HTTP on a loopback port, so the appliance's client code runs
 * unchanged. The server's handler records each request and then picks its answer from what the
 * test has scripted, while the test changes the script and reads the record from its own thread.
 * One mutex guards all of that state, and one condition variable announces recorded calls, a held
 * delivery and its release.
 */
#include "portal_standin.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "http/response.hpp"

namespace vorn::testing {
namespace {

// Computed here with OpenSSL itself, not with the appliance's crypto code.
std::string signatureOf(const std::string& secret, const std::string& body) {
  // The buffer fits the largest digest OpenSSL has; SHA-256 fills 32 bytes, so the result is the
  // prefix plus 64 lowercase hex digits. A byte of 0xa7, for example, is written as "a" and then
  // "7".
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

// The header and status must be set before the body is written. A failed write is ignored because
// the client may have gone away, as it can during a held delivery.
void answer(http::ResponseWriter& w, const PortalStandIn::Answer& a) {
  w.header().set("Content-Type", a.contentType);
  w.writeHeader(a.status);
  (void)w.write(a.body);
}

}  // namespace

PortalStandIn::PortalStandIn(std::string apiKey, std::string secret)
    : apiKey_(std::move(apiKey)), secret_(std::move(secret)) {
  // Port 0 lets the system choose a free port, and the address that comes back goes into base_.
  // The check below is an EXPECT because gtest's ASSERT macros can't be used in a constructor.
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  auto addr = server_->listen("127.0.0.1:0");
  EXPECT_TRUE(addr) << addr.error().text();
  base_ = "http://" + *addr;
}

PortalStandIn::~PortalStandIn() {
  // A held delivery waits without a time limit, so it is let go before the server is shut down.
  release();
  server_->shutdown();
}

void PortalStandIn::serve(http::ResponseWriter& w, http::Request& r) {
  // Read before the lock is taken, so a slow sender doesn't block the test thread or other
  // requests.
  auto body = r.readAll();
  Call c{r.method(), r.path(), body ? *body : "", std::string(r.header("X-Pendrix-Key")),
         std::string(r.header("X-Tenant-ID")), std::string(r.header("X-Korvel-Signature")),
         std::string(r.header("Content-Type"))};
  std::unique_lock lock(mu_);
  // Recorded before the answer is chosen or sent: a test can see a call here while the client is
  // still waiting for its response. The lock is then kept until the answer is written, except
  // during a hold.
  calls_.push_back(c);
  changed_.notify_all();
  const bool keyed = c.key == apiKey_;
  if (c.method == "POST" && c.path == "/api/v1/korvel/events") {
    // Counts each delivery attempt, including those refused below, because holdEvent sets its
    // target from this number.
    const int number = ++deliveries_;
    if (number == holdAt_) {
      held_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, so the test can still inspect the calls and call release().
      // The held event is answered 503 and never counts as accepted.
      changed_.wait(lock, [&] { return released_; });
      return answer(w, {503, R"({"error":"client gone"})"});
    }
    if (!keyed || c.signature != signatureOf(secret_, c.body)) return answer(w, {401, R"({"error":"bad signature"})"});
    // Reached only with a valid key and signature, so a refused delivery doesn't use up a scripted
    // failure. After failEvents(2), two signed deliveries get 500 and the third is accepted.
    if (failing_ > 0) {
      --failing_;
      return answer(w, {500, R"({"error":"busy"})"});
    }
    accepted_.push_back(c.body);
    return answer(w, {202, R"({"ok":true})"});
  }
  if (c.method == "GET" && c.path == "/api/v1/korvel/roster") {
    if (!keyed) return answer(w, {401, R"({"error":"unauthorized"})"});
    return answer(w, roster_);
  }
  if (c.method == "POST" && c.path == "/api/v1/korvel/pair/init") return answer(w, {200, R"({"ok":true})"});
  if (c.method == "POST" && c.path == "/api/v1/korvel/pair/status") {
    if (statuses_.empty()) return answer(w, {200, R"({"status":"pending"})"});
    // The last answer repeats once the list runs out: two answers are served as 0, 1, 1, 1 and so
    // on.
    const Answer a = statuses_[std::min(statusAt_, statuses_.size() - 1)];
    ++statusAt_;
    return answer(w, a);
  }
  // Photo paths are served without looking at the key or the method.
  if (auto it = photos_.find(c.path); it != photos_.end()) return answer(w, it->second);
  answer(w, {404, R"({"error":"not found"})"});
}

void PortalStandIn::failEvents(int n) {
  std::lock_guard lock(mu_);
  failing_ = n;
}

void PortalStandIn::holdEvent(int n) {
  std::lock_guard lock(mu_);
  // Counted from now: after three deliveries, holdEvent(1) holds the fourth. The flags are reset
  // because an earlier release would let the new hold pass straight through.
  holdAt_ = deliveries_ + n;
  held_ = released_ = false;
}

bool PortalStandIn::waitHeld(std::chrono::milliseconds limit) {
  // Returns false on timeout. Once a delivery has been held this stays true, even after its
  // release, until the next holdEvent.
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return held_; });
}

void PortalStandIn::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  changed_.notify_all();
}

void PortalStandIn::setRoster(Answer a) {
  std::lock_guard lock(mu_);
  roster_ = std::move(a);
}

void PortalStandIn::setPhoto(const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  photos_[path] = std::move(a);
}

void PortalStandIn::setPairStatuses(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  statuses_ = std::move(answers);
  // Starts again at the first answer; the recorded calls are kept.
  statusAt_ = 0;
}

std::vector<PortalStandIn::Call> PortalStandIn::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int PortalStandIn::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Call& c : calls_) n += c.method == method && c.path == path;
  return n;
}

std::vector<std::string> PortalStandIn::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool PortalStandIn::waitFor(const std::string& method, const std::string& path, int n,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    int seen = 0;
    // Counts here instead of calling count(), which would lock the same mutex again. n is a total
    // since the start, so calls made before the wait count as well.
    for (const Call& c : calls_) seen += c.method == method && c.path == path;
    return seen >= n;
  });
}

}  // namespace vorn::testing
