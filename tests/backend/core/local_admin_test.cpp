/*
 * Tests three separate parts of the local admin code: who may administer cameras, which camera
 * logins are well formed, and the marks that keep two changes to one device apart. The first two
 * tests run tables of named cases, and each case's name is printed on a failure, so a new rule
 * needs just a new row. The last test follows marks through a scope, as their lifetime is what it
 * checks.
 */
#include "backend/core/local_admin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn::backend {
namespace {

struct Case {
  const char* name;
  const char* remote;
  const char* host;
  // Optional, since a request without an Origin header and one with an empty Origin are separate
  // cases, and both are refused.
  std::optional<std::string> origin;
  bool want;
};

TEST(LocalCameraAdmin, AcceptsOnlyLoopbackPeerWithExactOrigin) {
  const Case cases[] = {
      {"ipv4 loopback", "127.0.0.1:5000", "127.0.0.1:8787", "http://127.0.0.1:8787", true},
      {"other 127/8 address", "127.3.4.5:5000", "127.0.0.1:8787", "http://127.0.0.1:8787", true},
      {"ipv6 loopback", "[::1]:5000", "[::1]:8787", "http://[::1]:8787", true},
      {"ipv4-mapped loopback", "[::ffff:127.0.0.1]:5000", "localhost:8787", "http://localhost:8787", true},
      {"desktop bridge form", "127.0.0.1:1", "127.0.0.1:8787", "http://127.0.0.1:8787", true},
      {"missing origin", "127.0.0.1:5000", "127.0.0.1:8787", std::nullopt, false},
      {"empty origin", "127.0.0.1:5000", "127.0.0.1:8787", "", false},
      {"lan peer", "192.168.1.20:5000", "127.0.0.1:8787", "http://127.0.0.1:8787", false},
      {"ipv4-mapped lan peer", "[::ffff:10.0.0.2]:5000", "127.0.0.1:8787", "http://127.0.0.1:8787", false},
      {"remote without port", "127.0.0.1", "127.0.0.1:8787", "http://127.0.0.1:8787", false},
      {"remote not an address", "localhost:5000", "127.0.0.1:8787", "http://127.0.0.1:8787", false},
      {"origin port differs", "127.0.0.1:5000", "127.0.0.1:8787", "http://127.0.0.1:8788", false},
      {"origin without port", "127.0.0.1:5000", "127.0.0.1:8787", "http://127.0.0.1", false},
      {"https scheme", "127.0.0.1:5000", "127.0.0.1:8787", "https://127.0.0.1:8787", false},
      {"letter case differs", "127.0.0.1:5000", "localhost:8787", "http://LOCALHOST:8787", false},
      {"trailing slash", "127.0.0.1:5000", "127.0.0.1:8787", "http://127.0.0.1:8787/", false},
      {"null origin", "127.0.0.1:5000", "127.0.0.1:8787", "null", false},
  };
  for (const auto& c : cases) {
    http::Request r("POST", "/api/network/ipv4");
    r.setRemoteAddr(c.remote);
    r.setHost(c.host);
    r.headers().set("Host", c.host);
    if (c.origin) r.headers().set("Origin", *c.origin);
    EXPECT_EQ(localCameraAdmin(r), c.want) << c.name;
  }
}

TEST(ValidCameraLogin, ChecksShapeOnly) {
  // The longest name and password accepted, and each with one letter more: 128 passes and 129
  // fails, 256 passes and 257 fails.
  const std::string u128(128, 'u'), u129(129, 'u'), p256(256, 'p'), p257(257, 'p');
  struct LoginCase {
    const char* name;
    std::string user, pass;
    bool want;
  };
  // The name holding a NUL is built with its length of 6, as a plain literal would end at the NUL
  // and pass as "ad".
  const LoginCase cases[] = {
      {"plain", "admin", "secret", true},
      {"space inside name, symbols in password", "site admin", "p@ss:/%#word", true},
      {"beyond latin-1", "\u7BA1\u7406", "\u00FCber\U0001F512", true},
      {"longest", u128, p256, true},
      {"blank name", " \t ", "secret", false},
      {"empty name", "", "secret", false},
      {"name too long", u129, "secret", false},
      {"empty password", "admin", "", false},
      {"password too long", "admin", p257, false},
      {"line feed in password", "admin", "sec\nret", false},
      {"nul in name", std::string("ad\0min", 6), "secret", false},
      {"delete in password", "admin", "sec\x7Fret", false},
      {"C1 control in name", "adm\u0085in", "secret", false},
      {"U+00A0 is no control", "admin", "a\u00A0b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validCameraLogin(c.user, c.pass), c.want) << c.name;
}

TEST(CameraMutations, OneMarkPerDeviceUntilItEnds) {
  CameraMutations set;
  {
    auto first = set.tryMark("dev-a");
    ASSERT_TRUE(first);
    EXPECT_FALSE(set.tryMark("dev-a"));
    auto other = set.tryMark("dev-b");
    EXPECT_TRUE(other);
    // Moving a mark hands it on without ending it, so the device must still be marked afterwards.
    auto moved = std::move(first);
    EXPECT_TRUE(set.marked("dev-a"));
  }
  EXPECT_FALSE(set.marked("dev-a"));
  // Once the block has destroyed its marks, the device can be marked anew.
  EXPECT_TRUE(set.tryMark("dev-a"));
}

}  // namespace
}  // namespace vorn::backend
