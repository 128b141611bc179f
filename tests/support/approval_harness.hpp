#pragma once
// For the phone-approval tests: a hand-stepped clock whose timers fire when the test moves
// time past them, on the test's own thread; requests as the appliance's own browser sends
// them; a handler called directly with its answer kept; a QR read back from its PNG.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/phone_approvals.hpp"
#include "crypto/encoding.hpp"
#include "json/read.hpp"
#include "support/qr_reader.hpp"
#include "support/recording_writer.hpp"

namespace vorn::testing {

class StepTime final : public backend::ApprovalTime {
 public:
  backend::ApprovalClock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void after(backend::ApprovalClock::duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    timers_.emplace_back(now_ + d, std::move(fn));
  }
  // Moves time on by `d` and runs every timer that came due, in order of their times.
  void advance(backend::ApprovalClock::duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      std::stable_sort(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      auto it = timers_.begin();
      for (; it != timers_.end() && it->first <= now_; ++it) due.push_back(std::move(it->second));
      timers_.erase(timers_.begin(), it);
    }
    for (auto& fn : due) fn();
  }
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 private:
  std::mutex mu_;
  backend::ApprovalClock::time_point now_{std::chrono::hours(1000)};
  std::vector<std::pair<backend::ApprovalClock::time_point, std::function<void()>>> timers_;
};

// Holds a fake helper inside its call until the test opens it, so a second request can
// arrive while the first one runs.
class Gate {
 public:
  // Called by the fake: marks the call as running and waits for open().
  void pass() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void waitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

// A JSON request from the appliance's own page (`local`), else from a LAN address.
inline http::Request approvalRequest(std::string method, std::string path, std::string body, bool local = true) {
  http::Request r(std::move(method), path);
  r.setRemoteAddr(local ? "127.0.0.1:40000" : "192.168.1.9:40000");
  r.setHost("127.0.0.1:8080");
  r.headers().set("Origin", "http://127.0.0.1:8080");
  r.headers().set("Content-Type", "application/json");
  r.setBody(std::move(body));
  return r;
}

struct Called {
  int status = 0;
  json::Value body;  // null when the answer is not JSON
  std::string text;
  std::optional<std::chrono::nanoseconds> extended;  // the write deadline the handler asked for
};

template <class F>
Called callHandler(F f, http::Request r) {
  RecordingWriter w;
  f(w, r);
  Called a{w.status(), json::Value(), w.body, w.extended};
  if (auto v = json::Parse(w.body); v.ok()) a.body = *v;
  return a;
}

// The payload of a start answer's QR ("korvel-vorn:<word>:" and base64url), read back from
// the PNG with zbarimg through a file in `dir`; empty when it does not decode.
inline std::string approvalQRPayload(const Called& started, std::string_view word, const std::filesystem::path& dir) {
  auto png = crypto::Base64Decode(started.body["png"].get<std::string>());
  EXPECT_TRUE(png.ok());
  const std::string file = (dir / "qr.png").string();
  std::ofstream(file, std::ios::binary) << (png.ok() ? *png : "");
  const std::string out = ReadQR(file);
  const std::string prefix = "korvel-vorn:" + std::string(word) + ":";
  EXPECT_EQ(out.substr(0, prefix.size()), prefix);
  auto raw = crypto::Base64RawUrlDecode(out.size() > prefix.size() ? out.substr(prefix.size()) : "");
  EXPECT_TRUE(raw.ok()) << out;
  return raw.ok() ? *raw : "";
}

}  // namespace vorn::testing
