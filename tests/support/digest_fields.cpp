/*
 * Splits a Digest authorization value into named fields and recomputes the MD5 response from them.
 * DigestAnswerMatches relies on DigestFields for what the client claims, and takes the method,
 * password and expected nonce from its caller.
 */
#include "support/digest_fields.hpp"

#include <openssl/evp.h>

#include <cstdio>

namespace vorn::testing {
namespace {

std::string md5(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", out[i]);
    hex += two;
  }
  return hex;
}

}  // namespace

std::map<std::string, std::string> DigestFields(std::string_view v) {
  std::map<std::string, std::string> out;
  if (v.substr(0, 7) != "Digest ") return out;
  v.remove_prefix(7);
  while (!v.empty()) {
    while (!v.empty() && (v.front() == ' ' || v.front() == ',')) v.remove_prefix(1);
    auto eq = v.find('=');
    // Text without a further "=" ends the parse; fields already read are kept.
    if (eq == std::string_view::npos) break;
    std::string name(v.substr(0, eq));
    v.remove_prefix(eq + 1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      v.remove_prefix(1);
      while (!v.empty() && v.front() != '"') {
        // Drops the backslash and takes the next character literally, so an escaped quote does not
        // end the value.
        if (v.front() == '\\') v.remove_prefix(1);
        if (v.empty()) break;
        value += v.front();
        v.remove_prefix(1);
      }
      if (!v.empty()) v.remove_prefix(1);
    } else {
      auto end = v.find(',');
      // An unquoted value runs to the next comma or the end: nc=00000001,qop=auth gives
      // "00000001", and the outer loop then skips the comma.
      value = std::string(v.substr(0, end));
      v.remove_prefix(end == std::string_view::npos ? v.size() : end);
    }
    out[name] = value;
  }
  return out;
}

bool DigestAnswerMatches(std::string_view authorization, std::string_view method, std::string_view password,
                         std::string_view nonce) {
  auto f = DigestFields(authorization);
  // An answer to another nonce fails before any hashing.
  if (f.empty() || f["nonce"] != nonce) return false;
  const std::string ha1 = md5(f["username"] + ":" + f["realm"] + ":" + std::string(password));
  const std::string ha2 = md5(std::string(method) + ":" + f["uri"]);
  // With qop present, the nonce count and client nonce enter the hash too; a missing field counts
  // as "".
  const std::string want = f.count("qop") ? md5(ha1 + ":" + f["nonce"] + ":" + f["nc"] + ":" + f["cnonce"] + ":" + f["qop"] + ":" + ha2)
                                          : md5(ha1 + ":" + f["nonce"] + ":" + ha2);
  return f["response"] == want;
}

}  // namespace vorn::testing
