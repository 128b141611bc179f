#pragma once
// IP addresses parsed from text as Go's netip.ParseAddr does: dotted IPv4 without leading
// zeros, IPv6 with "::" and an optional dotted IPv4 tail, and an optional "%zone" on IPv6.
// Range checks look through the IPv4-mapped form (::ffff:127.0.0.1 is a loopback address);
// is4() does not, so callers that refuse the mapped form can tell it apart.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::ip {

extern const ErrorKind InvalidAddress;

class Address {
 public:
  Address() = default;  // no address; valid() is false
  static Address From4(std::array<std::uint8_t, 4> b);
  static Address From16(std::array<std::uint8_t, 16> b, std::string zone = "");

  bool valid() const { return bits_ != 0; }
  bool is4() const { return bits_ == 32; }
  bool is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  // The IPv4 address inside an IPv4-mapped one; other addresses unchanged.
  Address unmap() const;
  const std::string& zone() const { return zone_; }
  // The 16-byte form (IPv4 as IPv4-mapped) and, for is4() or is4In6(), the four bytes.
  std::array<std::uint8_t, 16> as16() const { return b_; }
  std::array<std::uint8_t, 4> as4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

  bool isLoopback() const;          // 127.0.0.0/8, ::1
  bool isPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool isMulticast() const;         // 224/4, ff00::/8
  bool isUnspecified() const;       // 0.0.0.0, :: (the mapped form is not)
  // Any unicast address outside loopback and link-local, private ranges included; not
  // 0.0.0.0, ::, or 255.255.255.255.
  bool isGlobalUnicast() const;

  // Dotted IPv4; RFC 5952 IPv6 (lower case, longest run of two or more zero groups as
  // "::"); the mapped form as "::ffff:a.b.c.d"; the zone after "%". "" when not valid.
  std::string string() const;

  // IPv4 before IPv6, then by bytes (as numbers), then by zone.
  std::strong_ordering operator<=>(const Address& o) const;
  bool operator==(const Address& o) const = default;

 private:
  std::array<std::uint8_t, 16> b_{};
  int bits_ = 0;  // 0 none, 32 IPv4, 128 IPv6
  std::string zone_;
};

Result<Address> ParseAddress(std::string_view text);

// An address and a prefix length, as netip.Prefix: "192.168.1.20/24" keeps the host bits.
class Prefix {
 public:
  Prefix() = default;
  Prefix(Address addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
  const Address& addr() const { return addr_; }
  int bits() const { return bits_; }
  // Same family, no zone, and equal in the first bits() bits. An IPv4-mapped address is
  // not in an IPv4 prefix: unmap it first.
  bool contains(const Address& a) const;
  // The prefix with its host bits cleared.
  Prefix masked() const;
  // For IPv4: true when the address is its subnet's network or broadcast address (host bits
  // all 0 or all 1); /31 and /32 have neither. False for IPv6.
  bool isIPv4SubnetEdge() const;
  std::string string() const;
  bool operator==(const Prefix&) const = default;

 private:
  Address addr_;
  int bits_ = -1;
};

// "a.b.c.d/n" (n 0-32) or "ipv6/n" (n 0-128), without a zone; no sign or leading zero in n.
Result<Prefix> ParsePrefix(std::string_view text);

}  // namespace vorn::ip
