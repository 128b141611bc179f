/*
 * Decides which addresses the portal link may contact. CheckPortalBase judges the URL's text
 * alone, while PinPhotoRequest also resolves the host, puts the addresses through PublicAddress
 * and builds the pinning entry. A refusal carries the PortalAddressRefused kind; a failed lookup
 * comes back as a plain error, so callers can tell the two apart. PinPhotoRequest uses only the
 * host name of the portal's base and does not repeat CheckPortalBase.
 */
#include "backend/portal/portal_address.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "text/ascii.hpp"
#include "url/url.hpp"

namespace vorn::backend {

const ErrorKind PortalAddressRefused{"portal address refused"};

namespace {

Error refused(std::string why) { return Error(std::move(why), &PortalAddressRefused); }

// No lookup is made, so a name such as localhost is not a loopback literal.
bool loopbackLiteral(const std::string& host) {
  auto a = ip::ParseAddress(host);
  return a && a->isLoopback();
}

std::string defaultPort(const url::URL& u) {
  if (!u.port().empty()) return u.port();
  return u.scheme == "https" ? "443" : "80";
}

Result<std::vector<ip::Address>> resolve(const std::string& host, const std::string& port) {
  // A literal skips the resolver and becomes a list of one, so it goes through the same checks as
  // a resolved name.
  if (auto literal = ip::ParseAddress(host)) return std::vector<ip::Address>{*literal};
  addrinfo hints{};
  // With a single socket type, getaddrinfo does not repeat each address for stream, datagram and
  // raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Error("resolve " + host, Error(::gai_strerror(rc)));
  // Takes ownership only after the call succeeded, and frees the list on each later return.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(found, ::freeaddrinfo);
  std::vector<ip::Address> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      std::array<std::uint8_t, 4> b{};
      // sin_addr is already in network byte order, the order of the written octets, so the bytes
      // are copied without swapping.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      out.push_back(ip::Address::From4(b));
    } else if (a->ai_family == AF_INET6) {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
      out.push_back(ip::Address::From16(b));
    }
  }
  // Entries of other families were skipped, so the list can be empty even after a successful
  // lookup. PinPhotoRequest relies on at least one entry when it takes the front.
  if (out.empty()) return Error("resolve " + host, Error("no address"));
  return out;
}

}  // namespace

bool PublicAddress(const ip::Address& address) {
  // An IPv4 address mapped into IPv6 is judged as its IPv4 form; otherwise a mapped address would
  // miss the IPv4 ranges below.
  const ip::Address a = address.unmap();
  if (!a.valid() || !a.isGlobalUnicast() || a.isPrivate() || a.isLoopback() || a.isLinkLocalUnicast() ||
      a.isMulticast() || a.isUnspecified())
    return false;
  if (a.is4()) {
    const auto b = a.as4();
    if (b[0] == 0) return false;                            // "this network"
    // The mask keeps the top two bits of the second octet, so 64 to 127 match: 100 & 0xC0 is 64
    // and is refused, 128 & 0xC0 is 128 and passes.
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;   // shared address space
    if (b[0] == 192 && b[1] == 0 && b[2] == 0) return false;  // protocol assignments
    if (b[0] >= 240) return false;                          // reserved and broadcast
  }
  return true;
}

Status CheckPortalBase(const PendrixAddressRule& rule, std::string_view base) {
  auto u = url::Parse(base);
  if (!u) return refused("the portal address does not parse");
  // Tested before the scheme, so the loopback exception for tests has to meet these conditions
  // too.
  if (u->hostname().empty() || u->user || !u->rawQuery.empty() || u->forceQuery || !u->fragment.empty())
    return refused("the portal address needs a host and nothing but a path");
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && rule.allowLoopbackForTests && loopbackLiteral(u->hostname())) return {};
  return refused("the portal address must be https");
}

Result<std::string> PinPhotoRequest(const PendrixAddressRule& rule, std::string_view portalBase,
                                    std::string_view photoUrl) {
  auto portal = url::Parse(portalBase);
  auto photo = url::Parse(photoUrl);
  if (!portal || !photo) return refused("the photo address does not parse");
  if (photo->scheme != "http" && photo->scheme != "https") return refused("photos come over http or https only");
  // Host names are compared without regard to case. The port is not compared, so a photo may come
  // from another port of the same host.
  if (photo->user || photo->hostname().empty() || !text::EqualFold(photo->hostname(), portal->hostname()))
    return refused("photos come only from the portal's own host");
  const std::string port = defaultPort(*photo);
  auto addresses = resolve(photo->hostname(), port);
  if (!addresses) return addresses.error();
  // One inside address refuses the photo, even when the address that would be chosen is public.
  for (const ip::Address& a : *addresses) {
    const bool testLoopback = rule.allowLoopbackForTests && a.unmap() == ip::Address::From4({127, 0, 0, 1});
    if (!testLoopback && !PublicAddress(a)) return refused("the photo host resolves inside this network");
  }
  const ip::Address& chosen = addresses->front();
  // The entry is separated by colons, so a true IPv6 address needs brackets; a mapped one is
  // written as plain IPv4.
  const std::string target = chosen.is6() && !chosen.is4In6() ? "[" + chosen.string() + "]" : chosen.unmap().string();
  // curl matches the entry against the URL's host as written (IPv6 literals in brackets).
  const std::string host = photo->hostname().find(':') != std::string::npos ? "[" + photo->hostname() + "]" : photo->hostname();
  // An https photo without a port gives host:443:address:443.
  return host + ":" + port + ":" + target + ":" + port;
}

}  // namespace vorn::backend
