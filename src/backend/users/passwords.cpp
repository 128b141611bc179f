/*
 * Turns a password into the text stored for it and checks a password against such text. A new hash
 * carries its own salt and iteration count, so the check can repeat the derivation from the stored
 * text alone. The shape of that text, four parts joined by "$" or 64 characters, picks the check.
 */
#include "backend/users/passwords.hpp"

#include <charconv>
#include <vector>

#include "crypto/encoding.hpp"
#include "crypto/hmac.hpp"
#include "crypto/pbkdf2.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view LegacyPrefix = "tolmig-sab-hune:";
constexpr std::string_view Scheme = "pbkdf2-sha256";
constexpr std::size_t SaltBytes = 16;
constexpr std::size_t HashBytes = 32;
// Bounds a stored iteration count, so a damaged row cannot stall a sign-in for hours.
constexpr int MaxIterations = 10000000;

// Keeps empty pieces and gives at least one: "a$$b" becomes "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::string encode(int iterations, std::string_view salt, std::string_view hash) {
  return std::string(Scheme) + "$" + std::to_string(iterations) + "$" + crypto::Base64RawUrlEncode(salt) + "$" +
         crypto::Base64RawUrlEncode(hash);
}

}  // namespace

std::string hashPassword(std::string_view password) {
  std::string salt = crypto::RandomBytes(SaltBytes);
  return encode(PasswordIterations, salt, crypto::Pbkdf2HmacSha256(password, salt, PasswordIterations, HashBytes));
}

std::string legacyPasswordHash(std::string_view password) {
  std::string text(LegacyPrefix);
  text.append(password);
  return crypto::Sha256Hex(text);
}

PasswordCheck verifyPassword(std::string_view stored, std::string_view password) {
  if (stored.empty()) return {};
  auto parts = split(stored, '$');
  if (parts.size() == 4 && parts[0] == Scheme) {
    int iterations = 0;
    auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    // from_chars stops at the first character that is no digit, so the end test refuses "310000x";
    // a number too large for int sets ec.
    if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 || iterations > MaxIterations)
      return {};
    auto salt = crypto::Base64RawUrlDecode(parts[2]);
    auto hash = crypto::Base64RawUrlDecode(parts[3]);
    if (!salt || !hash || hash->empty()) return {};
    // Derives as many bytes as the stored hash has, so a row of another length still compares.
    bool ok = crypto::ConstantTimeEqual(crypto::Pbkdf2HmacSha256(password, *salt, iterations, hash->size()), *hash);
    // A right password with a count of 200000 is outdated, being under 310000; a wrong one is not.
    return {ok, ok && iterations < PasswordIterations};
  }
  if (stored.size() == 64) {
    bool ok = crypto::ConstantTimeEqual(legacyPasswordHash(password), stored);
    return {ok, ok};
  }
  return {};
}

}  // namespace vorn::backend
