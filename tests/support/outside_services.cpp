/*
 * Serves canned answers over HTTP and HTTPS through one handler, which logs a request, waits while
 * held and then looks up the answer. The answers, the log and the held flag share mu_, and
 * changed_ wakes both held handlers and tests in waitFor. Because the lookup follows the wait, an
 * answer set during a hold still reaches the requests being held.
 */
#include "support/outside_services.hpp"

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "http/response.hpp"
#include "process/command.hpp"
#include "support/time_scale.hpp"

namespace vorn::testing {

OutsideServices::OutsideServices() {
  cert_ = (root_.dir() / "cert.pem").string();
  key_ = (root_.dir() / "key.pem").string();
  process::Command make("/usr/bin/openssl",
                        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                         key_, "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1"});
  auto made = make.run(tasks::Context().withTimeout(std::chrono::seconds(30)));
  EXPECT_TRUE(process::Check(made).ok()) << "openssl req failed";
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
    Answer a{404, "text/plain", "not here\n"};
    {
      std::unique_lock lock(mu_);
      calls_.push_back({r.method(), r.target(), std::string(r.header("User-Agent"))});
      // Nothing signals changed_ when a caller goes away, so the loop below also wakes every 20 ms
      // to look at the request's context.
      changed_.notify_all();
      while (held_ && !r.context().done()) changed_.wait_for(lock, std::chrono::milliseconds(20));
      // The exact target wins over the bare path: with "/a" and "/a?x=1" both set, "/a?x=1" gets
      // its own answer and "/a?x=2" gets that of "/a".
      if (auto it = answers_.find(r.target()); it != answers_.end()) {
        a = it->second;
      } else if (auto p = answers_.find(r.path()); p != answers_.end()) {
        a = p->second;
      }
    }
    w.header().set("Content-Type", a.contentType);
    if (!a.location.empty()) w.header().set("Location", a.location);
    w.writeHeader(a.status);
    // Flushing before the body is written sends the header while the length is still unknown.
    if (a.chunked) (void)w.flush();
    (void)w.write(a.body);
  });
  auto plain = server_->listen("127.0.0.1:0");
  EXPECT_TRUE(plain) << plain.error().text();
  if (plain) http_ = "http://" + *plain;
  auto tls = http::TlsConfig::fromFiles(cert_, key_);
  EXPECT_TRUE(tls) << tls.error().text();
  if (!tls) return;
  auto secure = server_->listenTls("127.0.0.1:0", *tls);
  EXPECT_TRUE(secure) << secure.error().text();
  if (secure) https_ = "https://" + *secure;
}

OutsideServices::~OutsideServices() {
  // Held handlers must be let go first, or they would go on waiting during the shutdown.
  release();
  server_->shutdown();
}

void OutsideServices::answer(const std::string& target, Answer a) {
  std::lock_guard lock(mu_);
  answers_[target] = std::move(a);
}

std::vector<OutsideServices::Call> OutsideServices::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void OutsideServices::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void OutsideServices::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  changed_.notify_all();
}

bool OutsideServices::waitFor(const std::string& prefix, int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, scaled(limit), [&] {
    int seen = 0;
    // rfind from position 0 matches only at the start, so "/a" counts "/a/b" and "/ab" alike.
    for (const Call& c : calls_) seen += c.target.rfind(prefix, 0) == 0;
    return seen >= n;
  });
}

int OutsideServices::count(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Call& c : calls_) n += c.target.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace vorn::testing
