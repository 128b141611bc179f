// Interface addresses, IPv4 dials and the discovery UDP socket, inside the appliance side
// of a two-namespace LAN this test makes.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "net/net.hpp"
#include "support/lan_namespaces.hpp"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;
using testing::LanNamespaces;

TEST(DiscoverySockets, InterfacesDialsAndDatagrams) {
  if (!testing::NetworkRefusal.empty()) GTEST_SKIP() << testing::NetworkRefusal;
  LanNamespaces lan;
  ASSERT_TRUE(lan.ready()) << lan.failure();
  ASSERT_TRUE(lan.addDevice("10.215.0.2"));
  lan.inAppliance([] {
    auto list = InterfaceAddresses();
    ASSERT_TRUE(list) << list.error().text();
    auto own = std::find_if(list->begin(), list->end(), [](const InterfaceAddress& a) {
      return a.address == std::array<std::uint8_t, 4>{10, 215, 0, 1};
    });
    ASSERT_NE(own, list->end());
    EXPECT_TRUE(own->up);
    EXPECT_FALSE(own->loopback);
    EXPECT_EQ(own->prefix, 24);
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](auto& a, auto& b) { return a.index < b.index; }));

    // A present host without a listener refuses at once; an absent one runs to the limit.
    auto refused = DialTcp4({10, 215, 0, 2}, 9, tasks::Context().withTimeout(10s));
    // The limit is a generous 10 seconds, so an error other than TimedOut shows that the refusal
    // itself was reported.
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().is(TimedOut)) << refused.error().text();
    auto absent = DialTcp4({10, 215, 0, 3}, 9, tasks::Context().withTimeout(300ms));
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().is(TimedOut)) << absent.error().text();

    auto a = UdpSocket::Bind4(37020);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_FALSE(UdpSocket::Bind4(37020)) << "the port is taken";
    // Port 0 lets the system pick a free port for the sender.
    auto b = UdpSocket::Bind4(0);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->sendTo({10, 215, 0, 1}, 37020, "hello"));
    char buf[4];
    auto got = a->receive(buf, sizeof buf, tasks::Context().withTimeout(10s));
    ASSERT_TRUE(got) << got.error().text();
    // "hello" has 5 bytes and the buffer 4, so 4 are reported.
    EXPECT_EQ(got->size, sizeof buf) << "cut to the buffer";
    EXPECT_EQ(got->sender, (std::array<std::uint8_t, 4>{10, 215, 0, 1}));
    // The fifth byte was dropped with its datagram and is not kept for the next receive, which
    // therefore finds nothing and times out.
    auto none = a->receive(buf, sizeof buf, tasks::Context().withTimeout(50ms));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(TimedOut));
    EXPECT_TRUE(a->joinGroup({239, 255, 255, 250}, {10, 215, 0, 1}));
    EXPECT_TRUE(a->setMulticastTTL(1));
    EXPECT_TRUE(a->setMulticastInterface({10, 215, 0, 1}));
    EXPECT_FALSE(a->setMulticastInterface({10, 215, 9, 9})) << "not an address of ours";
  });
}

}  // namespace
}  // namespace vorn::net
