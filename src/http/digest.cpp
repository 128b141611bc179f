/*
 * Parses a Digest challenge into its fields and computes the Authorization value that answers it.
 * The parser consumes one string_view from the front, each helper taking off what it has read, and
 * gives up at the first thing that does not fit. The answering side picks a hash from the
 * algorithm name, derives the two inner hashes and combines them with the nonce. A Basic value can
 * be built too, without any challenge.
 */
#include "http/digest.hpp"

#include <cstdio>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "http/headers.hpp"
#include "text/ascii.hpp"

namespace vorn::http {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skipSpace(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

// Takes the longest run of token characters off the front of s. When there is none it returns an
// empty view and leaves s as it was, so callers must check for that before looping.
std::string_view token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  auto t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// Control characters other than tab: a quoted-string can't hold them, and a value that did
// would be copied into our answer's header line (a line break there ends the field).
bool controlChar(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }

// A quoted-string with backslash escapes; s starts after the opening quote.
std::optional<std::string> quoted(std::string_view& s) {
  std::string out;
  while (!s.empty()) {
    char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return out;
    if (c == '\\') {
      if (s.empty()) return std::nullopt;
      c = s.front();
      s.remove_prefix(1);
    }
    // Tested after unescaping, so a backslash before a line break does not let the break through.
    if (controlChar(c)) return std::nullopt;
    out += c;
  }
  // The input ran out before the closing quote.
  return std::nullopt;
}

// Escapes a value for a quoted-string.
std::string quote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<DigestChallenge> ParseDigestChallenge(std::string_view value) {
  skipSpace(value);
  auto scheme = token(value);
  if (!text::EqualFold(scheme, "digest")) return std::nullopt;
  if (value.empty() || !isSpace(value.front())) return std::nullopt;

  DigestChallenge c;
  bool any = false;
  for (;;) {
    skipSpace(value);
    // Empty list elements are allowed, as in "Digest , ,realm=...".
    while (!value.empty() && value.front() == ',') {
      value.remove_prefix(1);
      skipSpace(value);
    }
    if (value.empty()) break;
    auto name = token(value);
    if (name.empty()) return std::nullopt;
    skipSpace(value);
    // This also refuses a second scheme in the same value: in "Digest realm=x, Basic realm=y" the
    // name read is "Basic", and "r" follows it instead of "=".
    if (value.empty() || value.front() != '=') return std::nullopt;
    value.remove_prefix(1);
    skipSpace(value);
    std::string v;
    if (!value.empty() && value.front() == '"') {
      value.remove_prefix(1);
      auto q = quoted(value);
      if (!q) return std::nullopt;
      v = std::move(*q);
    } else {
      v = std::string(token(value));
    }
    any = true;
    std::string key = text::Lower(name);
    // Unknown parameters are parsed and dropped. When a name is repeated, the last value stays.
    if (key == "realm") c.realm = v;
    else if (key == "nonce") c.nonce = v;
    else if (key == "opaque") c.opaque = v;
    else if (key == "algorithm") c.algorithm = v;
    else if (key == "stale") c.stale = text::EqualFold(v, "true");
    else if (key == "qop") {
      // A quoted "auth, AUTH-INT" becomes the two entries "auth" and "auth-int"; empty items are
      // left out.
      c.qop.clear();
      std::string_view rest = v;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        auto part = rest.substr(0, comma);
        while (!part.empty() && isSpace(part.front())) part.remove_prefix(1);
        while (!part.empty() && isSpace(part.back())) part.remove_suffix(1);
        if (!part.empty()) c.qop.push_back(text::Lower(part));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    skipSpace(value);
    if (!value.empty() && value.front() != ',') return std::nullopt;
  }
  if (!any) return std::nullopt;
  return c;
}

std::optional<std::string> DigestAuthorization(const DigestChallenge& ch, const DigestInput& in) {
  if (ch.realm.empty() || ch.nonce.empty()) return std::nullopt;
  std::string alg = text::Lower(ch.algorithm);
  std::string (*hashHex)(std::string_view) = nullptr;
  bool sess = false;
  if (alg.empty() || alg == "md5") hashHex = crypto::Md5Hex;
  else if (alg == "md5-sess") hashHex = crypto::Md5Hex, sess = true;
  else if (alg == "sha-256") hashHex = crypto::Sha256Hex;
  else if (alg == "sha-256-sess") hashHex = crypto::Sha256Hex, sess = true;
  else return std::nullopt;

  bool useQop = !ch.qop.empty();
  if (useQop) {
    bool auth = false;
    for (const auto& q : ch.qop) auth = auth || q == "auth";
    if (!auth) return std::nullopt;
  }
  // The -sess variants need a client nonce even without qop.
  std::string cnonce = in.cnonce.empty() ? crypto::HexEncode(crypto::RandomBytes(8)) : in.cnonce;
  char nc[9];
  // Eight hex digits and the terminating zero fill the nine bytes exactly; a count of 1 gives
  // "00000001".
  std::snprintf(nc, sizeof nc, "%08x", unsigned(in.nonceCount));

  std::string ha1 = hashHex(in.username + ":" + ch.realm + ":" + in.password);
  // The session variants hash the first result again with both nonces, which ties it to this
  // challenge.
  if (sess) ha1 = hashHex(ha1 + ":" + ch.nonce + ":" + cnonce);
  std::string ha2 = hashHex(in.method + ":" + in.uri);
  // The server repeats this hash from the header's fields, so nc, cnonce and uri must be sent
  // below exactly as they are hashed here.
  std::string response = useQop ? hashHex(ha1 + ":" + ch.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                : hashHex(ha1 + ":" + ch.nonce + ":" + ha2);

  std::string out = "Digest username=" + quote(in.username) + ", realm=" + quote(ch.realm) +
                    ", nonce=" + quote(ch.nonce) + ", uri=" + quote(in.uri);
  // Echoed in the server's own spelling, not the lower-case copy, and left out when the challenge
  // named none.
  if (!ch.algorithm.empty()) out += ", algorithm=" + ch.algorithm;
  out += ", response=" + quote(response);
  if (!ch.opaque.empty()) out += ", opaque=" + quote(ch.opaque);
  // Without qop there is no nc, but a session variant must still send cnonce, since the server
  // needs it to rebuild the first hash.
  if (useQop) out += std::string(", qop=auth, nc=") + nc + ", cnonce=" + quote(cnonce);
  else if (sess) out += ", cnonce=" + quote(cnonce);
  return out;
}

std::string BasicAuthorization(std::string_view username, std::string_view password) {
  return "Basic " + crypto::Base64Encode(std::string(username) + ":" + std::string(password));
}

}  // namespace vorn::http
