#pragma once
// HTTP Digest access authentication (RFC 7616, RFC 2617) for protocols that carry the
// header themselves, such as RTSP: parse a challenge, compute the Authorization value.
// The HTTP client answers challenges on its own (ClientOptions::digest).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::http {

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm;          // as sent; empty when absent (meaning MD5)
  std::vector<std::string> qop;   // offered qualities of protection, lower case
  bool stale = false;
};

// One WWW-Authenticate value whose scheme is Digest; nullopt for any other scheme or
// a value that does not parse.
std::optional<DigestChallenge> ParseDigestChallenge(std::string_view value);

struct DigestInput {
  std::string method;     // "DESCRIBE", "GET", ...
  std::string uri;        // the request target as sent on the request line
  std::string username;
  std::string password;
  std::uint32_t nonceCount = 1;
  std::string cnonce;     // empty: 16 hex digits from the system's random source
};

// The Authorization value for the challenge, or nullopt when it cannot be answered: no
// realm or nonce, an algorithm other than MD5, MD5-sess, SHA-256 and SHA-256-sess, or a
// qop list without "auth". A challenge without qop gets the RFC 2069 form.
std::optional<std::string> DigestAuthorization(const DigestChallenge& challenge, const DigestInput& input);

// "Basic " and the standard Base64 form of "username:password".
std::string BasicAuthorization(std::string_view username, std::string_view password);

}  // namespace vorn::http
