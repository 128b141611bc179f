#pragma once
// Password hashes of the dashboard's users. New hashes are PBKDF2-HMAC-SHA256 with a random
// salt per user, stored as "pbkdf2-sha256$<iterations>$<salt>$<hash>" (unpadded base64url).
// The older form, 64 hex digits of SHA-256 over a fixed prefix and the password, is only
// read: a sign-in that matches it gets its hash rewritten in the new form.
#include <string>
#include <string_view>

namespace vorn::backend {

inline constexpr int PasswordIterations = 310000;

// The stored text for a new or changed password.
std::string hashPassword(std::string_view password);
// The older stored form (unsalted); kept to recognise hashes written before.
std::string legacyPasswordHash(std::string_view password);

struct PasswordCheck {
  bool matches = false;
  bool outdated = false;  // matched an older form: store hashPassword(password) instead
};

// Compares in constant time for a given stored form; an empty or unknown stored text
// matches nothing.
PasswordCheck verifyPassword(std::string_view stored, std::string_view password);

}  // namespace vorn::backend
