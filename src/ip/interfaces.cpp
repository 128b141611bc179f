/*
 * Reads the kernel's list with getifaddrs, which has an entry per address rather than per
 * interface, and folds the entries into one record per name. The map that collects them also gives
 * the result its order by name.
 */
#include "ip/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <map>

namespace vorn::ip {
namespace {

int prefixLength(const sockaddr* mask) {
  if (!mask) return -1;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    for (unsigned char b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += std::popcount(b);
  } else {
    return -1;
  }
  return bits;
}

std::string addressText(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  } else if (a->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

Result<std::vector<NetInterface>> ReadNetInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return Error("Unable to read network interfaces.");
  std::map<std::string, NetInterface> byName;
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface& i = byName[a->ifa_name];
    i.name = a->ifa_name;
    i.up = i.up || (a->ifa_flags & IFF_UP);
    i.loopback = i.loopback || (a->ifa_flags & IFF_LOOPBACK);
    // Set before the family check, so an interface without IP addresses gets an empty list, not an
    // absent one.
    if (!i.addresses) i.addresses.emplace();
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    const int bits = prefixLength(a->ifa_netmask);
    if (bits < 0) continue;
    i.addresses->push_back(addressText(a->ifa_addr) + "/" + std::to_string(bits));
  }
  // Names and addresses are already copied into byName, so nothing there points into the list
  // being freed.
  freeifaddrs(head);
  std::vector<NetInterface> out;
  for (auto& [name, i] : byName) out.push_back(std::move(i));
  return out;
}

}  // namespace vorn::ip
