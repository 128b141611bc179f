#pragma once
// The kernel's network interface list: names, the up and loopback flags and each
// interface's addresses in CIDR text.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace vorn::ip {

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // CIDR texts ("192.168.1.20/24", "fe80::1/64"); absent when they could not be read.
  std::optional<std::vector<std::string>> addresses;
};
using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

// The current list, sorted by name.
Result<std::vector<NetInterface>> ReadNetInterfaces();

}  // namespace vorn::ip
