// nmcli's terse Wi-Fi list as it reaches the scan route.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/network/network_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& n : vorn::backend::parseWiFiScan(text)) {
    if (n.ssid.empty() || n.ssid == "--") __builtin_trap();
  }
  (void)vorn::backend::splitNmcliEscaped(text);
  return 0;
}
