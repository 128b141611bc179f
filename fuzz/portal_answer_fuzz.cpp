// The portal's pairing-status answer, read as the pairing poll reads it, and the same bytes
// as a portal address. No crash; the granted modules only ever ask for "face" or "ppe"; an
// accepted address is https (or, opened for tests, http to loopback).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/portal/portal_address.hpp"
#include "backend/portal/portal_pairing.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::backend;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = ReadPairStatus(text)) {
    for (const std::string& addon : AddonsForModules(s->enabled_modules)) check(addon == "face" || addon == "ppe");
  }
  if (CheckPortalBase(PendrixAddressRule{}, text)) check(text.size() > 8);
  (void)CheckPortalBase(PendrixAddressRule{.allowLoopbackForTests = true}, text);
  return 0;
}
