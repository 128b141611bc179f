#pragma once
// Remote screen sessions: a paired desktop asks, the owner's paired phone approves, and the
// desktop turns one request into a raw byte tunnel to the kiosk's display socket. Only
// digests of the two secrets of a request are kept; one session runs at a time.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "pairing/store.hpp"
#include "tasks/context.hpp"

namespace vorn::pairing {

struct ScreenSettings {
  // The kiosk's screen server (a Unix socket).
  std::string displaySocket;
  std::chrono::seconds requestLifetime{120};
  std::chrono::seconds sessionLimit{30 * 60};
  // How often a running session checks that its desktop is still paired.
  std::chrono::seconds recheck{15};
  // At most this many requests wait for a phone.
  std::size_t maxPending = 12;
  // Tests step through lifetimes; the steady clock otherwise.
  std::function<tasks::Clock::time_point()> now;
};

class ScreenShares {
 public:
  ScreenShares(ScreenSettings settings, std::shared_ptr<Store> store);

  // POST /v1/desktop/screen/request, .../status and GET .../connect (desktops).
  void request(http::ResponseWriter& w, http::Request& r);
  void status(http::ResponseWriter& w, http::Request& r);
  void connect(http::ResponseWriter& w, http::Request& r);
  // POST /v1/pair/screen/details and .../approve (phones).
  void details(http::ResponseWriter& w, http::Request& r);
  void approve(http::ResponseWriter& w, http::Request& r);

 private:
  struct Pending {
    std::string owner;  // digest of the asking desktop's Authorization header
    std::string token;  // digest of the phone token
    std::string name;
    tasks::Clock::time_point expires;
    bool approved = false;
  };

  tasks::Clock::time_point now() const;
  // The request the phone token names, unapproved and unexpired; null otherwise. Under mu_.
  Pending* byPhoneToken(const std::string& token);
  void tunnel(http::ResponseWriter& w, http::Request& r, const std::string& credential);

  const ScreenSettings settings_;
  const std::shared_ptr<Store> store_;
  std::mutex mu_;
  std::map<std::string, Pending> requests_;  // by digest of the exchange secret
  bool active_ = false;
};

}  // namespace vorn::pairing
