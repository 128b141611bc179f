#include "ip/address.hpp"

#include <algorithm>

namespace vorn::ip {

const ErrorKind InvalidAddress{"invalid IP address"};

namespace {

// The reason goes in as the cause, which ParsePrefix takes out again to put under its own heading.
Error bad(std::string why) { return Error("parse IP address", Error(std::move(why)), &InvalidAddress); }

constexpr std::array<std::uint8_t, 12> MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Parses the whole text as dotted IPv4; `why` gets the reason on failure.
bool parse4(std::string_view s, std::array<std::uint8_t, 4>& out, std::string& why) {
  int val = 0, digits = 0, pos = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // After one digit val is 0 only if that digit was 0, so "0" passes and "01" fails at the
      // second digit.
      if (digits == 1 && val == 0) {
        why = "IPv4 field has octet with leading zero";
        return false;
      }
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) {
        why = "IPv4 field has value >255";
        return false;
      }
    } else if (c == '.') {
      // A dot needs a digit on both sides. Refusing a dot in last position here is what lets the
      // final octet be stored after the loop without a test for emptiness.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        why = "IPv4 field must have at least one digit";
        return false;
      }
      if (pos == 3) {
        why = "IPv4 address too long";
        return false;
      }
      out[pos++] = static_cast<std::uint8_t>(val);
      val = digits = 0;
    } else {
      why = "unexpected character";
      return false;
    }
  }
  if (pos < 3) {
    why = "IPv4 address too short";
    return false;
  }
  out[3] = static_cast<std::uint8_t>(val);
  return true;
}

Result<Address> parse6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  if (const auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return bad("zone must be a non-empty string");
  }
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Address::From16(ip, zone);
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const char c = s[off];
      if (c >= '0' && c <= '9') acc = (acc << 4) + static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') acc = (acc << 4) + static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') acc = (acc << 4) + static_cast<std::uint32_t>(c - 'A' + 10);
      else break;
      // off is the index of the digit just added, so a fifth digit is refused and acc fits 16 bits
      // when it is used.
      if (off > 3) return bad("each colon-separated field must have at most 4 hex digits");
    }
    if (off == 0) return bad("each colon-separated field must have at least one digit");

    // The digits just read as hex were really a decimal octet: acc is dropped and parse4 rereads
    // the field from its start, since s has not been advanced yet.
    if (off < s.size() && s[off] == '.') {
      // Without a :: the dotted tail must start at byte 12; with one it may start earlier and is
      // shifted into place below.
      if (ellipsis < 0 && i != 12) return bad("embedded IPv4 address must replace the final 2 fields of the address");
      if (i + 4 > 16) return bad("too many hex fields to fit an embedded IPv4 at the end of the address");
      std::array<std::uint8_t, 4> v4;
      std::string why;
      if (!parse4(s, v4, why)) return bad(why);
      std::copy(v4.begin(), v4.end(), ip.begin() + i);
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return bad("unexpected character, want colon");
    if (s.size() == 1) return bad("colon must be followed by more characters");
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return bad("multiple :: in address");
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return bad("trailing garbage after address");
  if (i < 16) {
    if (ellipsis < 0) return bad("address string too short");
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return bad("the :: must expand to at least one field of zeros");
  }
  return Address::From16(ip, zone);
}

void appendHex(std::string& out, unsigned v) {
  static constexpr char digits[] = "0123456789abcdef";
  bool started = false;
  // Skips leading zero digits but keeps the last digit, so 0x0db8 gives "db8" and 0 gives "0".
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = v >> shift & 15;
    if (d || started || shift == 0) {
      out += digits[d];
      started = true;
    }
  }
}

std::string dotted(const std::array<std::uint8_t, 4>& b) {
  return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' + std::to_string(b[3]);
}

}  // namespace

Address Address::From4(std::array<std::uint8_t, 4> b) {
  Address a;
  std::copy(MappedPrefix.begin(), MappedPrefix.end(), a.b_.begin());
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  a.bits_ = 32;
  return a;
}

Address Address::From16(std::array<std::uint8_t, 16> b, std::string zone) {
  Address a;
  a.b_ = b;
  a.bits_ = 128;
  a.zone_ = std::move(zone);
  return a;
}

bool Address::is4In6() const {
  return is6() && std::equal(MappedPrefix.begin(), MappedPrefix.end(), b_.begin());
}

// From4 takes no zone, so a mapped address loses its zone here.
Address Address::unmap() const { return is4In6() ? From4(as4()) : *this; }

bool Address::isLoopback() const {
  const Address a = unmap();
  if (a.is4()) return a.b_[12] == 127;
  if (a.is6()) return std::all_of(a.b_.begin(), a.b_.begin() + 15, [](auto x) { return x == 0; }) && a.b_[15] == 1;
  return false;
}

bool Address::isPrivate() const {
  const Address a = unmap();
  if (a.is4()) {
    const auto b = a.as4();
    // Masking the second octet with 0xf0 leaves 16 for the values 16 to 31, which covers the whole
    // 172.16/12 block.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (a.is6()) return (a.b_[0] & 0xfe) == 0xfc;
  return false;
}

bool Address::isLinkLocalUnicast() const {
  const Address a = unmap();
  if (a.is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  if (a.is6()) return a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
  return false;
}

bool Address::isMulticast() const {
  const Address a = unmap();
  if (a.is4()) return (a.b_[12] & 0xf0) == 0xe0;
  if (a.is6()) return a.b_[0] == 0xff;
  return false;
}

bool Address::isUnspecified() const {
  if (is4()) return as4() == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  if (is6()) return zone_.empty() && std::all_of(b_.begin(), b_.end(), [](auto x) { return x == 0; });
  return false;
}

bool Address::isGlobalUnicast() const {
  if (!valid()) return false;
  const Address a = unmap();
  if (a.is4() && (a.isUnspecified() || a.as4() == std::array<std::uint8_t, 4>{255, 255, 255, 255})) return false;
  return !a.isUnspecified() && !a.isLoopback() && !a.isMulticast() && !a.isLinkLocalUnicast();
}

std::string Address::string() const {
  if (is4()) return dotted(as4());
  if (!is6()) return "";
  std::string out;
  if (is4In6()) {
    out = "::ffff:" + dotted(as4());
  } else {
    auto group = [&](int i) { return static_cast<unsigned>(b_[2 * i] << 8 | b_[2 * i + 1]); };
    int zeroStart = -1, zeroEnd = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(j) == 0) ++j;
      // Only a strictly longer run replaces the current one, so the first of equal runs wins:
      // 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
      if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zeroStart) {
        out += "::";
        // Jumps to the first group after the run, which is printed below without a colon of its
        // own; a run that reaches the end leaves nothing more to print.
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      appendHex(out, group(i));
    }
  }
  if (!zone_.empty()) out += '%' + zone_;
  return out;
}

std::strong_ordering Address::operator<=>(const Address& o) const {
  // An address that holds nothing has bits_ 0 and sorts first.
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  if (auto c = b_ <=> o.b_; c != 0) return c;
  return zone_ <=> o.zone_;
}

Result<Address> ParseAddress(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      std::array<std::uint8_t, 4> b;
      std::string why;
      if (!parse4(text, b, why)) return bad(why);
      return Address::From4(b);
    }
    if (c == ':') return parse6(text);
    if (c == '%') return bad("missing IPv6 address");
  }
  return bad("unable to parse IP");
}

bool Prefix::contains(const Address& a) const {
  if (!addr_.valid() || bits_ < 0 || !a.zone().empty() || a.is4() != addr_.is4() || !a.valid()) return false;
  const auto x = a.as16(), y = addr_.as16();
  const int base = addr_.is4() ? 96 : 0;
  const int total = base + bits_;
  // Compares up to a byte at a time. An IPv4 /20 covers bits 96 to 115: bytes 12 and 13 in full,
  // then byte 14 with take 4 and mask 0xf0.
  for (int bit = base; bit < total;) {
    const int byte = bit / 8;
    const int take = std::min(8, total - bit);
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((x[byte] & mask) != (y[byte] & mask)) return false;
    bit += take;
  }
  return true;
}

Prefix Prefix::masked() const {
  if (!addr_.valid() || bits_ < 0) return *this;
  auto b = addr_.as16();
  const int total = (addr_.is4() ? 96 : 0) + bits_;
  for (int byte = 0; byte < 16; ++byte) {
    // How many leading bits this byte keeps. For an IPv4 /20 total is 116: byte 14 keeps 4, while
    // byte 15 comes out at -4 and is clamped to 0.
    const int keep = std::clamp(total - byte * 8, 0, 8);
    b[byte] &= static_cast<std::uint8_t>(0xff << (8 - keep));
  }
  if (addr_.is4()) return Prefix(Address::From4({b[12], b[13], b[14], b[15]}), bits_);
  return Prefix(Address::From16(b), bits_);
}

bool Prefix::isIPv4SubnetEdge() const {
  if (!addr_.is4() || bits_ < 0 || bits_ > 30) return false;
  const auto b = addr_.as4();
  const std::uint32_t v = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  const std::uint32_t host = 0xffffffffu >> bits_;
  return (v & host) == 0 || (v & host) == host;
}

std::string Prefix::string() const {
  if (!addr_.valid() || bits_ < 0) return "invalid Prefix";
  return addr_.string() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [](std::string why) { return Error("parse IP prefix", Error(std::move(why)), &InvalidAddress); };
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto a = ParseAddress(s.substr(0, slash));
  if (!a.ok()) return fail(a.error().cause() ? a.error().cause()->message() : a.error().message());
  if (a->is6() && !a->zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  const std::string_view bits = s.substr(slash + 1);
  const std::string badBits = "bad bits after slash: \"" + std::string(bits) + "\"";
  // With at most three characters n stays below 1000, so the range check after the loop sees the
  // true number.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return fail(badBits);
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return fail(badBits);
    n = n * 10 + (c - '0');
  }
  if (n > (a->is4() ? 32 : 128)) return fail("prefix length out of range");
  return Prefix(*a, n);
}

}  // namespace vorn::ip
