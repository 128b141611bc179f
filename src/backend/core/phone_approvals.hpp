#pragma once
// Actions started at the appliance's screen and finished on a paired phone: the session map
// every approval kind keeps (tokens, states, lifetime, cap, owner, one-shot removal timer),
// the QR text and the answers the kinds share.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/route_table.hpp"
#include "errors/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "storageadmin/protocol/request.hpp"

namespace vorn::backend {

// The text of a phone or desktop pairing code: "korvel-vorn:<kind>:" and the offer's JSON
// in unpadded base64url.
std::string PairingText(std::string_view kind, std::string_view offerJson);

using ApprovalClock = std::chrono::steady_clock;

// Time as the approval sessions see it; tests replace it to step through lifetimes.
class ApprovalTime {
 public:
  virtual ~ApprovalTime() = default;
  virtual ApprovalClock::time_point now() = 0;
  // Runs `fn` once, `d` from now, on a task of its own.
  virtual void after(ApprovalClock::duration d, std::function<void()> fn) = 0;
  // The steady clock; each call makes a new one, whose timers share one thread that ends
  // with it (one per session set).
  static std::shared_ptr<ApprovalTime> real();
};

// One approval kind: the word in its QR text, how long a session waits, how many may.
struct ApprovalKind {
  std::string_view word;
  std::chrono::seconds lifetime;
  std::size_t most;
};

inline constexpr ApprovalKind CameraApprovalKind{"camera-approval", std::chrono::seconds(120), 24};
inline constexpr ApprovalKind StorageApprovalKind{"storage-approval", std::chrono::seconds(120), 12};
inline constexpr ApprovalKind WiFiProvisionKind{"wifi-provision", std::chrono::seconds(120), 12};

// Who may poll and cancel a session: empty for the dashboard; else the SHA-256 digest of the
// starting device's whole Authorization header.
using ApprovalOwner = std::string;
ApprovalOwner approvalOwnerOf(const http::Request& r);

// What every session holds; a kind derives its own.
struct ApprovalSession {
  ApprovalOwner owner;
  std::string token;              // the approval token, only inside the QR
  std::string state = "pending";  // "pending", "approved", "running", "done", "declined"
  ApprovalClock::time_point until;
  int status = 0;
  storageadmin::Result result;
};

// 32 random bytes in unpadded base64url: 43 characters.
std::string newCameraApprovalToken();

// "korvel-vorn:<word>:" and the unpadded base64url of the payload as a JSON object of
// strings with its keys in ascending order.
std::string approvalQRText(std::string_view word, const std::map<std::string, std::string>& payload);

// JSON, no-store, the status, the encoding and a line feed.
void cameraApprovalJSON(http::ResponseWriter& w, int status, const json::Object& value);
// A failure answer: a helper Result with ok false.
void approvalFailure(http::ResponseWriter& w, int status, std::string_view message);

// The body as text when the Content-Type is exactly "application/json" and the body fits
// `limit` bytes (a negative limit counts as 0); else answers 400 and returns nothing.
std::optional<std::string> readCameraApprovalText(http::ResponseWriter& w, http::Request& r, std::int64_t limit);

// True when the body decoded into `value`, unknown keys refused; else answers 400
// "Invalid camera approval request.".
template <class T>
bool readCameraApproval(http::ResponseWriter& w, http::Request& r, T& value, std::int64_t limit) {
  auto text = readCameraApprovalText(w, r, limit);
  if (!text) return false;
  if (json::DecodeFirst(*text, text->size(), value, json::Mode::Strict).ok()) return true;
  approvalFailure(w, 400, "Invalid camera approval request.");
  return false;
}

// The body that names one session ({"token": ...}), and the size it may have.
inline constexpr std::int64_t ApprovalTokenBodyBytes = 512;
struct ApprovalTokenBody {
  std::string token;
  void fromJson(json::Fields& f) { f.get("token", token); }
};

// The session map of one kind. Sessions are shared so a poll can work on one outside the
// lock; the timer holds only a weak reference to the map.
template <class S>
class ApprovalSessions {
 public:
  ApprovalSessions(ApprovalKind kind, std::shared_ptr<ApprovalTime> time)
      : kind_(kind), time_(std::move(time)), shared_(std::make_shared<Shared>()) {}

  const ApprovalKind& kind() const { return kind_; }
  ApprovalClock::time_point now() const { return time_->now(); }
  std::mutex& mutex() const { return shared_->mu; }
  // The map itself; only under mutex().
  std::map<std::string, std::shared_ptr<S>>& sessions() const { return shared_->sessions; }

  // Drops expired sessions and stores `s` under `key` when fewer than the kind's most remain,
  // then starts the lifetime timer; false when full. Takes the lock itself.
  bool offer(const std::string& key, std::shared_ptr<S> s) {
    {
      std::lock_guard lock(shared_->mu);
      const auto t = time_->now();
      std::erase_if(shared_->sessions, [t](const auto& kv) { return kv.second->until <= t; });
      if (shared_->sessions.size() >= kind_.most) return false;
      shared_->sessions[key] = s;
    }
    removeLater(key, s, kind_.lifetime, /*evenWhenFinished=*/false);
    return true;
  }

  // After `d`, removes `s` if the map still holds that very session under `key`, unless it
  // has started running or finished and `evenWhenFinished` is false.
  void removeLater(const std::string& key, const std::shared_ptr<S>& s, ApprovalClock::duration d, bool evenWhenFinished) {
    std::weak_ptr<Shared> weakMap = shared_;
    std::weak_ptr<S> weakSession = s;
    time_->after(d, [weakMap, weakSession, key, evenWhenFinished] {
      auto map = weakMap.lock();
      auto session = weakSession.lock();
      if (!map || !session) return;
      std::lock_guard lock(map->mu);
      auto it = map->sessions.find(key);
      if (it == map->sessions.end() || it->second != session) return;
      if (!evenWhenFinished && (session->state == "running" || session->state == "done")) return;
      map->sessions.erase(it);
    });
  }

  // The unexpired session under `key`, or null; only under mutex().
  std::shared_ptr<S> live(const std::string& key) const {
    auto it = shared_->sessions.find(key);
    if (it == shared_->sessions.end() || it->second->until <= time_->now()) return nullptr;
    return it->second;
  }

  // The unexpired pending session carrying approval token `token`, or null; only under mutex().
  std::shared_ptr<S> pendingByToken(const std::string& token) const {
    if (token.empty()) return nullptr;
    const auto t = time_->now();
    for (auto& [key, s] : shared_->sessions)
      if (s->token == token && s->state == "pending" && s->until > t) return s;
    return nullptr;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<S>> sessions;
  };
  ApprovalKind kind_;
  std::shared_ptr<ApprovalTime> time_;
  std::shared_ptr<Shared> shared_;
};

// The QR code of a session as a PNG of 288 pixels; an error when it cannot be drawn.
Result<std::string> approvalQRCode(std::string_view word, const std::string& fingerprint, const std::string& token);
// The same with the kind's own payload.
Result<std::string> approvalQRCode(std::string_view word, const std::map<std::string, std::string>& payload);

// The start answer's first keys: the browser key, the PNG, the lifetime in seconds.
json::Object approvalStartAnswer(const std::string& browserKey, const std::string& png, const ApprovalKind& kind);

// The request path without one trailing "/".
std::string_view approvalAction(const http::Request& r);

// A kind's cancel: forgets the session the body names (an unknown token alike) and answers 204.
template <class S>
void CancelApprovalSession(ApprovalSessions<S>& sessions, http::ResponseWriter& w, http::Request& r) {
  ApprovalTokenBody body;
  if (!readCameraApproval(w, r, body, ApprovalTokenBodyBytes)) return;
  {
    std::lock_guard lock(sessions.mutex());
    sessions.sessions().erase(body.token);
  }
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(204);
}

// A kind's dashboard rows: "POST <base>" starts, "POST <base>/result" polls, "DELETE <base>"
// cancels, on the object `served` gives a router (none: the rows are left out).
template <class A, class Served>
std::vector<RouteRow> ApprovalDashboardRows(const std::string& base, Served served, const RouteAccess& access) {
  using Method = void (A::*)(http::ResponseWriter&, http::Request&);
  auto row = [&](std::string pattern, Method m) {
    return RouteRow{RouteScope::Both, std::move(pattern), [served, m](RouterState& s) -> http::Handler {
                      std::shared_ptr<A> approvals = served(s);
                      if (!approvals) return {};
                      return [approvals, m](http::ResponseWriter& w, http::Request& r) { ((*approvals).*m)(w, r); };
                    }, access};
  };
  return {row("POST " + base, &A::start), row("POST " + base + "/result", &A::result), row("DELETE " + base, &A::cancel)};
}

}  // namespace vorn::backend
