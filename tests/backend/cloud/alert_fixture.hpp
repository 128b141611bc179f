#pragma once
// What the alert tests share: a plain-HTTP receiver on 127.0.0.1 that notes every request,
// the sealed-payload opener written against OpenSSL directly (not the code under test), and
// the cloud stand-in's settings with only the maker's hosts sent to it, so 127.0.0.1 targets
// reach their own receivers.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "support/cloud_standin.hpp"
#include "support/time_scale.hpp"

namespace vorn::backend::alert_testing {

struct Received {
  std::string method, path, authorization, contentType, body;
};

class Receiver {
 public:
  explicit Receiver(int status = 200) : status_(status) {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      r.limitBody(1 << 20);
      Received got{r.method(), r.path(), std::string(r.header("Authorization")), std::string(r.header("Content-Type")),
                   r.readAll().valueOr("")};
      {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(got));
      }
      changed_.notify_all();
      w.writeHeader(status_);
    });
    auto addr = server_->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    address_ = addr ? *addr : "";
  }
  ~Receiver() { server_->shutdown(); }

  std::string url(const std::string& path) const { return "http://" + address_ + path; }
  const std::string& address() const { return address_; }
  std::vector<Received> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  int status_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Received> calls_;
};

// The plaintext of a sealed payload ("KRV1", nonce, ciphertext, tag) under SHA-256(secret),
// its first four bytes as the additional data; nothing when it does not open. Without
// `checkMagic` a changed magic reaches the cipher, which must refuse it itself.
inline std::optional<std::string> openSealed(const std::string& secret, const std::string& sealed,
                                             bool checkMagic = true) {
  if (sealed.size() < 32 || (checkMagic && sealed.compare(0, 4, "KRV1") != 0)) return std::nullopt;
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key);
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const int n = static_cast<int>(sealed.size() - 32);
  std::string out(static_cast<std::size_t>(n), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, in + 4) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, in, 4) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, in + 16, n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + 16 + n)) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

// The stand-in's settings, with only the maker's own hosts routed to it.
inline cloudservice::Settings makerHostsOnly(const vorn::testing::CloudStandIn& cloud) {
  cloudservice::Settings s = cloud.settings();
  const std::string target = s.connectTo.front().substr(2);  // "::HOST:PORT" routes everything
  s.connectTo = {std::string(cloudservice::DefaultHost) + ":443:" + target,
                 std::string(vorn::testing::CloudStandIn::SiteHost) + ":443:" + target};
  return s;
}

}  // namespace vorn::backend::alert_testing
