/*
 * Records each request under a mutex and answers it with the current status and "{}", whatever its
 * method or path. start binds a free loopback port and must succeed before url is useful.
 */
#include "support/media_server_standin.hpp"

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"

namespace vorn::testing {

MediaServerStandin::~MediaServerStandin() {
  // The handler uses this object's members, so it must stop before they are destroyed.
  if (server_) server_->shutdown();
}

std::vector<MediaServerStandin::Call> MediaServerStandin::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

bool MediaServerStandin::start() {
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
    (void)r.readAtMost(64 * 1024);
    {
      std::lock_guard g(mu_);
      calls_.push_back({r.method(), r.path(), r.query("name"), r.query("src")});
    }
    w.writeHeader(status_.load());
    (void)w.write("{}");
  });
  auto a = server_->listen("127.0.0.1:0");
  if (!a) {
    failure_ = a.error().text();
    return false;
  }
  port_ = std::stoi(a->substr(a->rfind(':') + 1));
  return true;
}

}  // namespace vorn::testing
