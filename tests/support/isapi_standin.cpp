/*
 * Serves one XML endpoint behind a digest login, from a handler that reads state the test may
 * change while it runs. A request is counted and its target kept, then the login, the path and the
 * chosen status are checked in that order before a body is sent. The channel map, raw body and
 * last target share one mutex, while the status and counters are atomics. The port is known only
 * after start has succeeded.
 */
#include "support/isapi_standin.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "support/digest_fields.hpp"

namespace vorn::testing {
namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    // High half first, so the byte 0x3f becomes "3f".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return hex(md, n);
}

IsapiStandin::IsapiStandin(Options options) : options_(std::move(options)) {
  channels_[1] = "1920*1080P25";
  unsigned char r[16];
  RAND_bytes(r, sizeof r);
  // The nonce is 32 hex digits and stays the same for the object's life, so a client can log in
  // repeatedly from one challenge.
  nonce_ = hex(r, sizeof r);
}

IsapiStandin::~IsapiStandin() {
  // The handler captures this object, so the server is shut down before the members it uses are
  // destroyed. Without a call to start there is no server.
  if (server_) server_->shutdown();
}

void IsapiStandin::setResDesc(int channel, std::string resDesc) {
  std::lock_guard g(mu_);
  channels_[channel] = std::move(resDesc);
}

void IsapiStandin::setBody(std::string body) {
  std::lock_guard g(mu_);
  body_ = std::move(body);
}

std::string IsapiStandin::lastTarget() const {
  std::lock_guard g(mu_);
  return lastTarget_;
}

bool IsapiStandin::start() {
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
    requests_++;
    {
      std::lock_guard g(mu_);
      lastTarget_ = r.target();
    }
    const std::string realm = "DS-standin";
    auto f = DigestFields(r.header("Authorization"));
    bool ok = false;
    if (f["username"] == options_.user && f["realm"] == realm && f["nonce"] == nonce_) {
      std::string ha1 = Md5Hex(options_.user + ":" + realm + ":" + options_.password);
      std::string ha2 = Md5Hex(r.method() + ":" + f["uri"]);
      std::string expect = Md5Hex(ha1 + ":" + nonce_ + ":" + f["nc"] + ":" + f["cnonce"] + ":" + f["qop"] + ":" + ha2);
      // The digest covers the uri the client names, so that uri must also equal the real target; a
      // response computed for one path does not open another.
      ok = f["qop"] == "auth" && f["response"] == expect && f["uri"] == r.target();
    }
    if (!ok) {
      w.header().set("WWW-Authenticate",
                     "Digest realm=\"" + realm + "\", nonce=\"" + nonce_ + "\", qop=\"auth\", algorithm=MD5");
      w.writeHeader(401);
      return;
    }
    // Counted before the path check, so a logged-in request that ends in 404 is included.
    answered_++;
    if (r.path() != "/ISAPI/System/Video/inputs/channels") {
      w.writeHeader(404);
      return;
    }
    // The status is read once, so a change by the test between the check and the answer cannot
    // send 0.
    if (int s = status_.load(); s != 0) {
      w.writeHeader(s);
      return;
    }
    std::string body;
    {
      std::lock_guard g(mu_);
      if (!body_.empty()) {
        body = body_;
      } else {
        body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VideoInputChannelList version=\"2.0\" "
               "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">\n";
        for (const auto& [id, desc] : channels_)
          body += "<VideoInputChannel><id>" + std::to_string(id) + "</id><inputPort>" + std::to_string(id) +
                  "</inputPort><resDesc>" + desc + "</resDesc></VideoInputChannel>\n";
        body += "</VideoInputChannelList>\n";
      }
    }
    w.header().set("Content-Type", "application/xml");
    w.writeHeader(200);
    (void)w.write(body);
  });
  auto a = server_->listen(options_.listen);
  if (!a) {
    failure_ = a.error().text();
    return false;
  }
  port_ = std::stoi(a->substr(a->rfind(':') + 1));
  return true;
}

}  // namespace vorn::testing
