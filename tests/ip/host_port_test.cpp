/*
 * Checks how host and port text is split, joined and turned into a port number. Splitting hands
 * back both parts as text and does not judge the port; turning it into a number is a separate step
 * that can refuse. Joining is the reverse of splitting, and one test sends a joined result back
 * through the split.
 */
#include "ip/host_port.hpp"

#include <gtest/gtest.h>

namespace vorn::ip {
namespace {

// The brackets are removed from the host but a zone stays. Either part may be empty as long as the
// colon is there.
TEST(SplitHostPort, SplitsLikeGo) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", "127.0.0.1", "8787"},
      {"[::1]:8787", "::1", "8787"},
      {"localhost:8787", "localhost", "8787"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {":8787", "", "8787"},
      {"host:", "host", ""},
      {"[::1]:", "::1", ""},
      {"host:http", "host", "http"},  // the port is not checked
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
}

// An IPv6 host needs brackets, since "::1:8787" does not show where the host ends. The error
// repeats the whole input before the reason, as in "address a]b:80: unexpected ']' in address".
TEST(SplitHostPort, RefusesWhatGoRefuses) {
  struct Case {
    const char* in;
    const char* why;
  };
  const Case cases[] = {
      {"", "missing port in address"},
      {"localhost", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]x:80", "missing port in address"},
      {"::1:8787", "too many colons in address"},
      {"[::1]:80:90", "too many colons in address"},
      {"[::1:80", "missing ']' in address"},
      {"a[b:80", "unexpected '[' in address"},
      {"a]b:80", "unexpected ']' in address"},
      {"[a]:8]0", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), std::string("address ") + c.in + ": " + c.why);
  }
}

// Refusal is an empty optional and not 0, because "0" is itself accepted. Leading zeros pass, so
// "08787" is 8787. 4294967376 is 2^32 + 80, which would come out as 80 if the sum wrapped in 32
// bits.
TEST(ParsePort, TakesOnlyDecimalPortNumbers) {
  struct Case {
    const char* in;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", 0},         {"8787", 8787},      {"65535", 65535},     {"08787", 8787},
      {"65536", {}},    {"99999", {}},       {"123456", {}},       {"", {}},
      {"-1", {}},       {"+80", {}},         {"0x50", {}},         {" 80", {}},
      {"80 ", {}},      {"http", {}},        {"4294967376", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.in), c.port) << c.in;
}

// A colon in the host is what calls for brackets, so an empty host gives just ":80".
TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("192.168.1.20", "8443"), "192.168.1.20:8443");
  EXPECT_EQ(JoinHostPort("fd00::5", "8443"), "[fd00::5]:8443");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  auto back = SplitHostPort(JoinHostPort("fd00::5", "8443"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->host, "fd00::5");
}

}  // namespace
}  // namespace vorn::ip
