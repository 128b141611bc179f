// The Guard state file's reader on arbitrary text. No crash; a store it accepts is written
// and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/guard/guard_store.hpp"
#include "json/encode.hpp"

namespace {

using namespace vorn;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = backend::readGuardStore(text);
  if (!store) return 0;
  for (const backend::guardRule& r : store->rules) (void)r.valid();
  const std::string once = json::Encode(store->toJson().value());
  auto back = backend::readGuardStore(once);
  check(back.ok());
  const std::string twice = json::Encode(back->toJson().value());
  auto third = backend::readGuardStore(twice);
  check(third.ok() && json::Encode(third->toJson().value()) == twice);
  return 0;
}
