/*
 * Splits, checks and joins host and port texts by the position of colons and brackets, without
 * parsing the host as an address; a failed split reports the whole input under the InvalidAddress
 * kind.
 */
#include "ip/host_port.hpp"

#include "ip/address.hpp"

namespace vorn::ip {

namespace {

Error addrError(std::string_view addr, const char* why) {
  return Error("address " + std::string(addr) + ": " + why, &InvalidAddress);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  const auto last = hp.rfind(':');
  if (last == std::string_view::npos) return addrError(hp, "missing port in address");
  std::size_t j = 0, k = 0;
  std::string_view host;
  if (hp[0] == '[') {
    const auto end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrError(hp, "missing port in address");
    // The bracket must close right before the last colon. [::1]:80:90 has a colon after the ']'
    // and so too many; [::1]x:80 counts as having no port.
    if (end + 1 != last) {
      if (hp[end + 1] == ':') return addrError(hp, "too many colons in address");
      return addrError(hp, "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, last);
    if (host.find(':') != std::string_view::npos) return addrError(hp, "too many colons in address");
  }
  // For [::1]:80, j is 1 and k is 5, so the accepted pair is skipped and only a further '[' or ']'
  // is found.
  if (hp.find('[', j) != std::string_view::npos) return addrError(hp, "unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrError(hp, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(last + 1))};
}

std::optional<std::uint16_t> ParsePort(std::string_view port) {
  // Five digits keep v at 99999 or less, so it cannot overflow; leading zeros pass, and 00080 is
  // 80.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return std::uint16_t(v);
}

// The host is expected without brackets, since a colon in it adds a pair regardless.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace vorn::ip
