/*
 * Derives key bytes from a password and salt with OpenSSL's PBKDF2; both public functions pass
 * their digest to one shared routine, which ends the process on failure.
 */
#include "crypto/pbkdf2.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace vorn::crypto {

namespace {

std::string pbkdf2(const EVP_MD* md, std::string_view password, std::string_view salt, int iterations,
                   std::size_t length) {
  std::string out(length, '\0');
  static const char empty = 0;
  // An empty view may have a null data pointer, so a static zero byte with length 0 takes its
  // place.
  const char* p = password.empty() ? &empty : password.data();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(salt.empty() ? &empty : salt.data());
  // Tested first, so a count of 0 or less aborts without reaching OpenSSL.
  if (iterations < 1 ||
      PKCS5_PBKDF2_HMAC(p, static_cast<int>(password.size()), s, static_cast<int>(salt.size()), iterations,
                        md, static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1) {
    std::fputs("crypto: PBKDF2 failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace

std::string Pbkdf2HmacSha256(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
  return pbkdf2(EVP_sha256(), password, salt, iterations, length);
}

std::string Pbkdf2HmacSha1(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
  return pbkdf2(EVP_sha1(), password, salt, iterations, length);
}

}  // namespace vorn::crypto
