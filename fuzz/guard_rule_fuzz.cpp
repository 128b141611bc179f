// A Guard rule body read as the rules routes read it, then checked, stored trimmed and
// tested against its zone. No crash; a rule that passes the checks still passes them once
// its name is trimmed and once it has been written and read back, which settles its text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/guard/guard_rules.hpp"
#include "json/encode.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"

namespace {

using namespace vorn;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  backend::guardRule rule;
  if (!json::DecodeFirst(text, 4096, rule, json::Mode::Strict)) return 0;
  const bool valid = rule.valid();
  using namespace std::chrono;
  const local_days monday{year{2026} / March / 2};
  for (minutes m : {0min, 6h + 59min, 23h + 30min, minutes(days{5} + 12h)})
    (void)rule.cycle(local_time<seconds>(monday + m));
  (void)backend::pointInZone(rule.zone, 0.5, 0.5);
  (void)backend::bboxIntersectsZone({rule.zone.x, rule.zone.y, rule.zone.x + rule.zone.w, rule.zone.y + rule.zone.h},
                                    rule.zone);
  if (!valid) return 0;
  check(backend::guardClockMinutes(rule.start) >= 0 && backend::guardClockMinutes(rule.end) >= 0);
  rule.name = backend::guardTrimName(rule.name);
  check(rule.valid());
  // The second reading is compared, as a negative zero comes back from the first one as 0.
  backend::guardRule back, again;
  check(json::DecodeFirst(json::Encode(rule.toJson().value()), json::NoLimit, back, json::Mode::Strict).ok());
  check(back.valid());
  const std::string twice = json::Encode(back.toJson().value());
  check(json::DecodeFirst(twice, json::NoLimit, again, json::Mode::Strict).ok());
  check(json::Encode(again.toJson().value()) == twice);
  return 0;
}
