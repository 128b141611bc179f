/*
 * Table tests for three pairing checks: whether a peer address is local, whether a secret has the
 * exact form that crypto::NewToken produces, and whether a device name is acceptable. The rows sit
 * mostly on both sides of a limit, so a check that is off by one fails.
 */
#include "pairing/checks.hpp"

#include <gtest/gtest.h>

#include "crypto/random.hpp"

namespace vorn::pairing {
namespace {

// The rows mark the range ends: 172.16 to 172.31 is local but 172.15 and 172.32 are not, and fe80
// to febf is but fec0 is not. An IPv4 address mapped into IPv6 is judged by the IPv4 address
// inside it.
TEST(PairingChecks, LocalPeerAddresses) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"10.0.0.1", true},          {"10.255.255.255", true},   {"172.15.255.255", false}, {"172.16.0.1", true},
      {"172.31.255.255", true},    {"172.32.0.1", false},      {"192.168.1.20", true},    {"192.169.0.1", false},
      {"127.0.0.1", true},         {"127.9.9.9", true},        {"169.254.3.4", true},     {"169.255.0.1", false},
      {"8.8.8.8", false},          {"203.0.113.5", false},     {"0.0.0.0", false},        {"255.255.255.255", false},
      {"::1", true},               {"fc00::1", true},          {"fdff::1", true},         {"fe00::1", false},
      {"fe80::1", true},           {"fe80::1%eth0", true},     {"febf::1", true},         {"fec0::1", false},
      {"2001:db8::1", false},      {"::", false},              {"::ffff:192.168.1.2", true}, {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},   {"ff02::1", false},         {"224.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto a = ip::ParseAddress(c.address);
    // Parsing has to succeed for the non-local rows too, so a false comes from IsLocalPeer and not
    // from a rejected text.
    ASSERT_TRUE(a.ok()) << c.address;
    EXPECT_EQ(IsLocalPeer(*a), c.local) << c.address;
  }
  EXPECT_FALSE(IsLocalPeer(ip::Address()));
}

// A secret is 43 characters of URL-safe base64, without padding. That is 43 * 6 = 258 bits for 256
// bits of data, so the last character must have its two low bits clear: "w" is 110000 and passes,
// "_" is 111111 and fails.
TEST(PairingChecks, WellFormedSecrets) {
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(WellFormedSecret(crypto::NewToken()));
  std::string good = crypto::NewToken();
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {good.substr(0, 42), false},
      {good + "A", false},
      {"", false},
      {good.substr(0, 42) + "\n", false},
      {good.substr(0, 41) + "\r\n", false},
      {good.substr(0, 42) + "=", false},
      {good.substr(0, 42) + "+", false},
      {good.substr(0, 42) + "/", false},
      {std::string(42, 'A') + "A", true},
      {std::string(42, 'A') + "E", true},   // 000100: low bits clear
      {std::string(42, 'A') + "B", false},  // stray low bit
      {std::string(42, 'A') + "D", false},
      {std::string(42, '_') + "w", true},
      {std::string(42, '_') + "_", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WellFormedSecret(c.text), c.ok) << c.text;
}

// The length limit is 100. Control characters are refused, including U+0085, which takes two bytes
// in UTF-8, while its near neighbour U+00A0 and the invisible U+200B are allowed.
TEST(PairingChecks, DeviceNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Pixel 8", true},
      {"", false},
      {std::string(100, 'n'), true},
      {std::string(101, 'n'), false},
      {"a\nb", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"c1 \xc2\x85", false},
      {"nbsp \xc2\xa0 ok", true},
      {"Zoë's phone", true},
      {"\xe2\x80\x8b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidDeviceName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace vorn::pairing
