// Interface addresses, IPv4 TCP dials and the UDP socket of LAN discovery.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "net/net.hpp"

namespace vorn::net {
namespace {

// The address bytes are already in network order and are copied as they stand; only the port needs
// converting. The cast keeps its low 16 bits.
sockaddr_in socketAddress(std::array<std::uint8_t, 4> a, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  std::memcpy(&sa.sin_addr, a.data(), 4);
  return sa;
}

in_addr inAddr(std::array<std::uint8_t, 4> a) {
  in_addr out{};
  std::memcpy(&out, a.data(), 4);
  return out;
}

Status setOption(int fd, int level, int name, const void* value, socklen_t size, const char* what) {
  if (::setsockopt(fd, level, name, value, size) != 0) return SystemError(what, errno);
  return {};
}

// Turns a passed deadline into the TimedOut kind; other errors go through unchanged.
Error ended(const Error& e) {
  if (e.is(tasks::DeadlineExceeded)) return Error("i/o timeout", &TimedOut);
  return e;
}

}  // namespace

Result<std::vector<InterfaceAddress>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return SystemError("getifaddrs", errno);
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An entry can lack an address, and IPv6 ones are left out. An interface with two IPv4
    // addresses gives two results.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress ia;
    ia.interface = a->ifa_name ? a->ifa_name : "";
    ia.index = int(::if_nametoindex(a->ifa_name));
    ia.up = (a->ifa_flags & IFF_UP) != 0;
    ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    std::memcpy(ia.address.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    if (a->ifa_netmask) {
      std::uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      ia.prefix = std::popcount(mask);
    }
    out.push_back(std::move(ia));
  }
  ::freeifaddrs(list);
  // Stable, so addresses of one interface keep the order getifaddrs gave them.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.index < y.index; });
  return out;
}

Result<files::UniqueFd> DialTcp4(std::array<std::uint8_t, 4> address, int port, const tasks::Context& ctx) {
  const std::string host = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                           std::to_string(address[2]) + "." + std::to_string(address[3]);
  return DialTcp(host, std::to_string(port), ctx);
}

// Binds to all local addresses; port 0 lets the kernel choose one.
Result<UdpSocket> UdpSocket::Bind4(int port) {
  UdpSocket s;
  // Non-blocking, so that receive waits in WaitReady, where `ctx` can end the wait, and not in
  // recvfrom. An early return closes the socket through fd_.
  s.fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.fd_) return SystemError("socket", errno);
  sockaddr_in sa = socketAddress({0, 0, 0, 0}, port);
  if (::bind(s.fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return SystemError("bind", errno);
  return s;
}

// Membership belongs to one interface, chosen by its address, so each interface needs its own
// call. It ends when the socket closes.
Status UdpSocket::joinGroup(std::array<std::uint8_t, 4> group, std::array<std::uint8_t, 4> interfaceAddress) {
  ip_mreq m{};
  m.imr_multiaddr = inAddr(group);
  m.imr_interface = inAddr(interfaceAddress);
  return setOption(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m, "join group");
}

Status UdpSocket::setMulticastTTL(int ttl) {
  // The option is passed as one byte, so the range is 0 to 255; 1 keeps datagrams on the local
  // network.
  unsigned char v = static_cast<unsigned char>(ttl);
  return setOption(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v, "multicast ttl");
}

// Sets where later multicast sends go out; joinGroup affects receiving only.
Status UdpSocket::setMulticastInterface(std::array<std::uint8_t, 4> interfaceAddress) {
  in_addr a = inAddr(interfaceAddress);
  return setOption(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a, "multicast interface");
}

Status UdpSocket::sendTo(std::array<std::uint8_t, 4> address, int port, std::string_view bytes) {
  sockaddr_in sa = socketAddress(address, port);
  ssize_t n;
  // Only an interrupted call is repeated. A full send buffer is returned as an error, since
  // nothing here waits for room.
  do n = ::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  while (n < 0 && errno == EINTR);
  if (n < 0) return SystemError("sendto", errno);
  return {};
}

Result<UdpSocket::Datagram> UdpSocket::receive(char* buf, std::size_t size, const tasks::Context& ctx) {
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buf, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Zero is an empty datagram, not an end of stream. A datagram longer than `size` is cut to
    // fit, so d.size never exceeds it.
    if (n >= 0) {
      Datagram d;
      d.size = std::size_t(n);
      std::memcpy(d.sender.data(), &from.sin_addr, 4);
      d.senderPort = ntohs(from.sin_port);
      return d;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError("recvfrom", errno);
    // Waits only after a read found nothing, so a datagram already queued is returned even if
    // `ctx` has ended. The loop then reads again, as readiness does not guarantee a datagram.
    if (auto st = WaitReady(fd_.get(), Readable, ctx); !st) return ended(st.error());
  }
}

}  // namespace vorn::net
