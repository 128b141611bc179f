/*
 * Drives the address and prefix parsers, and the values they return, from tables that pair a
 * literal with the expected result. Literals that should parse go through a small helper that
 * hands back the address itself, while refused ones call the parser directly so that the error
 * kind and text can be compared. Prefix tests build on the same helper, since membership is asked
 * of a parsed prefix with a parsed address. The tests share no state, so a row can be added to one
 * table without touching the others.
 */
#include "ip/address.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::ip {
namespace {

// Unwraps a literal the test expects to be valid. A refusal is recorded with the parser's own
// text, and the test carries on with a default Address, so a bad row fails its later comparisons
// instead of reading a value that is not there.
Address must(std::string_view s) {
  auto a = ParseAddress(s);
  EXPECT_TRUE(a.ok()) << s << ": " << (a.ok() ? "" : a.error().text());
  return a.ok() ? *a : Address();
}

TEST(ParseAddress, ReadsLiteralsAndPrintsThemInCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
    bool is4, is4In6;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", true, false},
      {"0.0.0.0", "0.0.0.0", true, false},
      {"255.255.255.255", "255.255.255.255", true, false},
      {"::1", "::1", false, false},
      {"::", "::", false, false},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false, false},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", false, false},       // longest run compressed
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false, false},     // first of equal runs
      {"2001:db8:1:2:3:4:0:5", "2001:db8:1:2:3:4:0:5", false, false},  // one zero group stays
      {"fe80::1%eth0", "fe80::1%eth0", false, false},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false, true},
      {"::FFFF:7f00:1", "::ffff:127.0.0.1", false, true},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", false, false},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false, false},
      {"fd00::5", "fd00::5", false, false},
  };
  for (const auto& c : cases) {
    const Address a = must(c.in);
    EXPECT_EQ(a.string(), c.out) << c.in;
    EXPECT_EQ(a.is4(), c.is4) << c.in;
    // A mapped address counts as IPv6, so is6() is the opposite of is4() for each row, and
    // is4In6() is an extra mark on top of is6().
    EXPECT_EQ(a.is6(), !c.is4) << c.in;
    EXPECT_EQ(a.is4In6(), c.is4In6) << c.in;
    // Reading the printed text back must give an equal address, so nothing may be lost on the way
    // out, the zone included.
    EXPECT_EQ(must(a.string()), a) << c.in;
  }
  // unmap() changes the family as well as the text, which is why both are checked.
  EXPECT_EQ(must("::ffff:10.1.2.3").unmap().string(), "10.1.2.3");
  EXPECT_TRUE(must("::ffff:10.1.2.3").unmap().is4());
  EXPECT_EQ(must("10.1.2.3").as4(), (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(Address().string(), "");
}

TEST(ParseAddress, RefusesMalformedLiteralsWithGoReasons) {
  struct Case {
    const char* in;
    const char* why;
  };
  const Case cases[] = {
      {"", "unable to parse IP"},
      {"localhost", "unable to parse IP"},
      {"%eth0", "missing IPv6 address"},
      {"192.168.01.1", "IPv4 field has octet with leading zero"},
      {"256.1.1.1", "IPv4 field has value >255"},
      {"1.2.3", "IPv4 address too short"},
      {"1.2.3.4.5", "IPv4 address too long"},
      {"1..2.3", "IPv4 field must have at least one digit"},
      {"1.2.3.", "IPv4 field must have at least one digit"},
      {"1.2.3.4 ", "unexpected character"},
      {"fe80::1%", "zone must be a non-empty string"},
      {"1:2:3:4:5:6:7", "address string too short"},
      {"1:2:3:4:5:6:7:8:9", "trailing garbage after address"},
      {"1::2::3", "multiple :: in address"},
      {"12345::1", "each colon-separated field must have at most 4 hex digits"},
      {"1:2:3:4:5:6:7::8", "the :: must expand to at least one field of zeros"},
      {"1:", "colon must be followed by more characters"},
      {":1", "each colon-separated field must have at least one digit"},
      {"1:2:1.2.3.4", "embedded IPv4 address must replace the final 2 fields of the address"},
      {"::1.2.03.4", "IPv4 field has octet with leading zero"},
      {"[::1]", "each colon-separated field must have at least one digit"},
      {"1g::", "unexpected character, want colon"},
  };
  for (const auto& c : cases) {
    auto r = ParseAddress(c.in);
    // Stops the test at an accepted literal, because the checks below read the error, which a
    // successful result does not have.
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_TRUE(r.error().is(InvalidAddress));
    EXPECT_EQ(r.error().text(), std::string("parse IP address: ") + c.why) << c.in;
  }
}

TEST(Address, RangeChecksIncludeTheMappedForm) {
  struct Case {
    const char* in;
    bool loopback, isPrivate, linkLocal, multicast, unspecified, global;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"::2", false, false, false, false, false, true},
      {"10.0.0.1", false, true, false, false, false, true},
      {"172.16.0.1", false, true, false, false, false, true},
      {"172.31.255.255", false, true, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false, true},
      {"172.15.0.1", false, false, false, false, false, true},
      {"192.168.1.20", false, true, false, false, false, true},
      {"::ffff:192.168.1.20", false, true, false, false, false, true},
      {"192.169.0.1", false, false, false, false, false, true},
      {"fc00::1", false, true, false, false, false, true},
      {"fdff:ffff::1", false, true, false, false, false, true},
      {"fe00::1", false, false, false, false, false, true},
      {"169.254.10.1", false, false, true, false, false, false},
      {"fe80::1%eth0", false, false, true, false, false, false},
      {"febf::1", false, false, true, false, false, false},
      {"fec0::1", false, false, false, false, false, true},
      {"224.0.0.251", false, false, false, true, false, false},
      {"239.255.255.250", false, false, false, true, false, false},
      {"ff02::c", false, false, false, true, false, false},
      {"0.0.0.0", false, false, false, false, true, false},
      {"::", false, false, false, false, true, false},
      {"255.255.255.255", false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    const Address a = must(c.in);
    EXPECT_EQ(a.isLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.isPrivate(), c.isPrivate) << c.in;
    EXPECT_EQ(a.isLinkLocalUnicast(), c.linkLocal) << c.in;
    EXPECT_EQ(a.isMulticast(), c.multicast) << c.in;
    EXPECT_EQ(a.isUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(a.isGlobalUnicast(), c.global) << c.in;
  }
  const Address none;
  EXPECT_FALSE(none.isLoopback() || none.isPrivate() || none.isGlobalUnicast() || none.isUnspecified());
}

TEST(Address, SortsIPv4NumericallyBeforeIPv6) {
  std::vector<Address> v{must("192.168.1.10"), must("::1"), must("192.168.1.9"), must("10.0.0.1"),
                         must("::ffff:1.1.1.1")};
  std::sort(v.begin(), v.end());
  std::vector<std::string> text;
  for (const auto& a : v) text.push_back(a.string());
  EXPECT_EQ(text, (std::vector<std::string>{"10.0.0.1", "192.168.1.9", "192.168.1.10", "::1", "::ffff:1.1.1.1"}));
  // The zone takes part in equality, so the same address on two interfaces is two values.
  EXPECT_NE(must("fe80::1%eth0"), must("fe80::1%eth1"));
  EXPECT_NE(must("1.2.3.4"), must("::ffff:1.2.3.4"));
}

TEST(ParsePrefix, KeepsTheAddressAndChecksMembership) {
  auto p = ParsePrefix("192.168.1.20/24");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->string(), "192.168.1.20/24");
  EXPECT_EQ(p->addr().string(), "192.168.1.20");
  EXPECT_EQ(p->bits(), 24);
  // Parsing keeps the host part, and masked() clears it: with 24 bits kept, the final 20 becomes
  // 0.
  EXPECT_EQ(p->masked().string(), "192.168.1.0/24");

  struct Case {
    const char* prefix;
    const char* addr;
    bool in;
  };
  const Case cases[] = {
      {"192.168.1.20/24", "192.168.1.1", true},
      {"192.168.1.20/24", "192.168.2.1", false},
      {"192.168.1.20/24", "::ffff:192.168.1.1", false},  // unmap first
      {"10.0.0.0/8", "10.255.1.1", true},
      {"172.16.0.0/12", "172.31.0.1", true},
      {"172.16.0.0/12", "172.32.0.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      {"192.168.1.7/32", "192.168.1.7", true},
      {"192.168.1.7/32", "192.168.1.8", false},
      {"192.168.1.7/31", "192.168.1.6", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"fe80::/10", "fe80::1%eth0", false},  // a zoned address is in no prefix
      {"::/0", "2001:db8::1", true},
  };
  for (const auto& c : cases) {
    auto pre = ParsePrefix(c.prefix);
    ASSERT_TRUE(pre.ok()) << c.prefix;
    EXPECT_EQ(pre->contains(must(c.addr)), c.in) << c.prefix << " " << c.addr;
  }
  // A length that is not a multiple of 8 or 16 must be cut inside a group: bit 33 is the top bit
  // of the third group, and all after it is cleared.
  EXPECT_EQ(ParsePrefix("2001:db8::1/33")->masked().string(), "2001:db8::/33");

  // The length must be bare decimal digits, with no sign, space or leading zero, and at most 32 or
  // 128 depending on the family. A zone is refused here although a lone address may have one.
  for (const char* bad : {"192.168.1.20", "192.168.1.20/33", "192.168.1.20/024", "192.168.1.20/+4",
                          "192.168.1.20/", "fe80::1%eth0/64", "::/129", "1.2.3/8", "10.0.0.0/ 8"}) {
    auto r = ParsePrefix(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().is(InvalidAddress)) << bad;
  }
  EXPECT_EQ(ParsePrefix("192.168.1.20/024").error().text(), "parse IP prefix: bad bits after slash: \"024\"");
  // A single "0" is a valid length, so the rule against leading zeros must not catch it.
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0").ok());
}

TEST(ParsePrefix, TellsTheSubnetEdgesOfIPv4) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.0/24", true},   {"192.168.1.255/24", true}, {"192.168.1.20/24", false},
      {"10.0.0.4/30", true},      {"10.0.0.5/30", false},     {"10.0.0.7/30", true},
      {"10.0.0.4/31", false},     {"10.0.0.5/32", false},     {"172.16.255.255/12", false},
      {"172.31.255.255/12", true}, {"fd00::/64", false},
  };
  for (const auto& [text, edge] : cases) {
    auto p = ParsePrefix(text);
    ASSERT_TRUE(p.ok()) << text;
    EXPECT_EQ(p->isIPv4SubnetEdge(), edge) << text;
  }
}

}  // namespace
}  // namespace vorn::ip
