#include "backend/local_admin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn::backend {
namespace {

struct Case {
  const char* name;
  const char* remote;
  const char* host;
  // With nullopt the header is not set at all, while "" sets an empty one. Both are refused.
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
    // Host is set as a header as well as on the request, so the result does not depend on which of
    // them is read.
    r.headers().set("Host", c.host);
    if (c.origin) r.headers().set("Origin", *c.origin);
    EXPECT_EQ(localCameraAdmin(r), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vorn::backend
