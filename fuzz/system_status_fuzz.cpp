// systemctl's unit blocks and the updater's status files on arbitrary bytes: no crash, only
// non-empty states, and a decoded status writes back as JSON that decodes to the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/system/system_status.hpp"
#include "updates/update_status.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& [unit, state] : backend::parseServiceStates(in))
    if (unit.empty() || state.empty()) __builtin_trap();
  if (auto status = updates::DecodeUpdateStatus(in)) {
    auto again = updates::DecodeUpdateStatus(status->toJson().text());
    if (!again || again->toJson().text() != status->toJson().text()) __builtin_trap();
  }
  return 0;
}
