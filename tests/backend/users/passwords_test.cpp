/*
 * Checks password hashing through its public functions. A fresh hash must verify and count as
 * current, older or weaker stored forms must verify but report themselves outdated, and damaged
 * stored texts must match no password tried.
 */
#include "backend/users/passwords.hpp"

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "crypto/pbkdf2.hpp"
#include "crypto/sha256.hpp"

namespace vorn::backend {
namespace {

TEST(Passwords, NewHashesAreSaltedAndSelfDescribing) {
  const std::string a = hashPassword("correct horse"), b = hashPassword("correct horse");
  EXPECT_NE(a, b);
  // rfind with position 0 can only match at the very start, so a result of 0 means the hash begins
  // with this scheme and round count.
  EXPECT_EQ(a.rfind("pbkdf2-sha256$" + std::to_string(PasswordIterations) + "$", 0), 0u) << a;
  EXPECT_EQ(verifyPassword(a, "correct horse").matches, true);
  EXPECT_EQ(verifyPassword(a, "correct horse").outdated, false);
  EXPECT_FALSE(verifyPassword(a, "correct horse ").matches);
  EXPECT_FALSE(verifyPassword(a, "").matches);
}

TEST(Passwords, OlderFormsMatchAndAskToBeRewritten) {
  // The older stored form: SHA-256 of the fixed prefix and the password.
  EXPECT_EQ(legacyPasswordHash(""), crypto::Sha256Hex("tolmig-sab-hune:"));
  EXPECT_NE(legacyPasswordHash(""), "");
  const std::string legacy = legacyPasswordHash("pw");
  EXPECT_EQ(legacy, crypto::Sha256Hex("tolmig-sab-hune:pw"));
  PasswordCheck c = verifyPassword(legacy, "pw");
  EXPECT_TRUE(c.matches);
  EXPECT_TRUE(c.outdated);
  EXPECT_FALSE(verifyPassword(legacy, "PW").matches);
  // Fewer rounds than today's count also ask for a new hash.
  const std::string weak = "pbkdf2-sha256$1000$" + crypto::Base64RawUrlEncode("salt") + "$" +
                           crypto::Base64RawUrlEncode(crypto::Pbkdf2HmacSha256("pw", "salt", 1000, 32));
  c = verifyPassword(weak, "pw");
  EXPECT_TRUE(c.matches);
  EXPECT_TRUE(c.outdated);
}

TEST(Passwords, EmptyOrDamagedStoredTextsMatchNothing) {
  // The texts break one part at a time: no rounds, a round count that is far too large, a salt
  // that is not base64, an empty or absent hash, another scheme, a letter in the count.
  const char* stored[] = {
      "", "x", "pbkdf2-sha256$0$c2FsdA$AAAA", "pbkdf2-sha256$99999999999$c2FsdA$AAAA", "pbkdf2-sha256$10$!!$AAAA",
      "pbkdf2-sha256$10$c2FsdA$", "pbkdf2-sha256$10$c2FsdA", "md5$10$c2FsdA$AAAA", "pbkdf2-sha256$1x$c2FsdA$AAAA",
  };
  for (const char* s : stored) {
    // The empty password is tried as well, so an empty stored text must not count as equal to it.
    EXPECT_FALSE(verifyPassword(s, "").matches) << s;
    EXPECT_FALSE(verifyPassword(s, "pw").matches) << s;
  }
}

}  // namespace
}  // namespace vorn::backend
