/*
 * Builds the QR codes and JSON answers of phone approvals, reads their request bodies and runs
 * their timers on a background thread. A payload map becomes JSON, then prefixed base64url text,
 * then a PNG. Timers wait in a map ordered by due time: after() adds to it and run() takes from
 * its front, both under one mutex.
 */
#include "backend/core/phone_approvals.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "backend/core/store_qr.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "images/qr_png.hpp"
#include "json/http_body.hpp"

namespace vorn::backend {
namespace {

constexpr int ApprovalQRPixels = 288;

// One thread for all timers of a session set, started with the first one; it ends when the
// set goes. Callbacks hold only weak references, so one that outlives its map does nothing.
class RealTime final : public ApprovalTime {
 public:
  ~RealTime() override {
    if (thread_.joinable()) {
      // Timers still waiting are dropped without running. The join has to finish before the mutex
      // and the map go away, because run() uses both.
      thread_.request_stop();
      {
        std::lock_guard lock(mu_);
      }
      cv_.notify_all();
      thread_.join();
    }
  }
  ApprovalClock::time_point now() override { return ApprovalClock::now(); }
  void after(ApprovalClock::duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    timers_.emplace(ApprovalClock::now() + d, std::move(fn));
    // The new thread blocks on mu_ until this call returns, so it finds the timer already in the
    // map. Checking joinable() under the same lock keeps two first callers from starting two
    // threads.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    cv_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (timers_.empty()) {
        cv_.wait(lock, stop, [&] { return !timers_.empty(); });
        continue;
      }
      auto first = timers_.begin();
      if (first->first > ApprovalClock::now()) {
        cv_.wait_until(lock, stop, first->first, [&] { return timers_.begin()->first <= ApprovalClock::now(); });
        continue;
      }
      // The callback is moved out and its entry erased before the lock is dropped, so it runs
      // once. With mu_ free it may call after() itself, and other callers need not wait for it to
      // finish.
      std::function<void()> fn = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<ApprovalClock::time_point, std::function<void()>> timers_;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<ApprovalTime> ApprovalTime::real() { return std::make_shared<RealTime>(); }

ApprovalOwner approvalOwnerOf(const http::Request& r) { return crypto::Sha256(r.header("Authorization")); }

std::string newCameraApprovalToken() { return crypto::NewToken(); }

std::string approvalQRText(std::string_view word, const std::map<std::string, std::string>& payload) {
  json::Object o;
  for (const auto& [k, v] : payload) o.always(k, v);
  return PairingText(word, o.text());
}

Result<std::string> approvalQRCode(std::string_view word, const std::string& fingerprint, const std::string& token) {
  return approvalQRCode(word, {{"fingerprint", fingerprint}, {"token", token}});
}
Result<std::string> approvalQRCode(std::string_view word, const std::map<std::string, std::string>& payload) {
  return images::EncodeQRPNG(approvalQRText(word, payload), ApprovalQRPixels);
}

json::Object approvalStartAnswer(const std::string& browserKey, const std::string& png, const ApprovalKind& kind) {
  return json::Object()
      .always("token", browserKey)
      .always("png", crypto::Base64Encode(png))
      .always("expiresIn", static_cast<std::int64_t>(kind.lifetime.count()));
}

void cameraApprovalJSON(http::ResponseWriter& w, int status, const json::Object& value) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  (void)w.write(value.line());
}

void approvalFailure(http::ResponseWriter& w, int status, std::string_view message) {
  storageadmin::Result r;
  r.message = std::string(message);
  cameraApprovalJSON(w, status, r.toJson());
}

std::optional<std::string> readCameraApprovalText(http::ResponseWriter& w, http::Request& r, std::int64_t limit) {
  if (limit < 0) limit = 0;
  if (json::IsJsonContentType(r.header("Content-Type"))) {
    // Asks for one byte more than allowed so that an oversized body shows: with a limit of 512, a
    // body of 600 bytes yields up to 513 and is refused, not cut to 512 and taken as complete.
    auto text = r.readAtMost(static_cast<std::size_t>(limit) + 1);
    if (text && static_cast<std::int64_t>(text->size()) <= limit) return std::move(*text);
  }
  approvalFailure(w, 400, "Invalid camera approval request.");
  return std::nullopt;
}

std::string_view approvalAction(const http::Request& r) {
  std::string_view p = r.path();
  // A lone "/" stays as it is, and just one slash goes: "/a//" becomes "/a/".
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

std::string PairingText(std::string_view kind, std::string_view offerJson) {
  // The base64url alphabet has no colon, so the last colon in the text marks where the offer
  // begins.
  return "korvel-vorn:" + std::string(kind) + ":" + crypto::Base64RawUrlEncode(offerJson);
}

}  // namespace vorn::backend
