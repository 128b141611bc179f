#pragma once
// Host and port texts as Go's net.SplitHostPort and net.JoinHostPort handle them: an IPv6
// host sits in brackets; the port is whatever follows the last ":" (it is not checked).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::ip {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port", "[v6]:port". Errors read like Go's: "address x: missing port in address",
// "too many colons in address", "missing ']' in address", "unexpected '[' in address".
Result<HostPort> SplitHostPort(std::string_view hostPort);

// A port text as listeners take it: decimal digits only, 0-65535; nothing otherwise.
std::optional<std::uint16_t> ParsePort(std::string_view port);

// "host:port", or "[host]:port" when the host holds a ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vorn::ip
