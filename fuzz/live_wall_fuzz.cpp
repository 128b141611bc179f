// The live wall's readers on arbitrary text: a layout body or file and a site-location file.
// No crash; a normalised layout keeps its rules and normalising it again changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/live/live_layout.hpp"
#include "backend/live/site_weather.hpp"
#include "json/encode.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"

namespace {

using namespace vorn;

void check(bool ok) {
  // Traps whether or not NDEBUG is set, unlike assert, so a broken rule still stops an optimised
  // build.
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  backend::liveLayoutState given;
  // A text that fails here skips only this block; the same bytes still go to the site-location
  // reader below.
  if (json::DecodeFirst(text, 16 * 1024, given, json::Mode::Lenient)) {
    const backend::liveLayoutState n = backend::normalizeLiveLayout(given);
    check(n.seconds == 5 || n.seconds == 10 || n.seconds == 20 || n.seconds == 30);
    // The order is optional, so this has to hold before the loop dereferences it.
    check(n.order.has_value() && n.selected.size() <= 64);
    for (const std::string& name : *n.order) {
      check(!name.empty() && name.size() <= 64);
      // Counts over the whole list, so an order of a, b, a gives 2 for a and traps.
      check(std::count(n.order->begin(), n.order->end(), name) == 1);
    }
    const std::string once = json::Encode(n.toJson().value());
    check(json::Encode(backend::normalizeLiveLayout(n).toJson().value()) == once);
    backend::liveLayoutState back;
    // The 16 KiB cap is for the incoming text; escaping can make the written form longer, so it is
    // read back without one.
    check(json::DecodeFirst(once, json::NoLimit, back, json::Mode::Lenient).ok());
    check(json::Encode(backend::normalizeLiveLayout(back).toJson().value()) == once);
  }
  backend::SiteLocation loc;
  if (json::DecodeFirst(text, 16 * 1024, loc, json::Mode::Lenient)) {
    backend::SiteLocation again;
    check(json::DecodeFirst(json::EncodeIndented(loc.toJson().value()), json::NoLimit, again, json::Mode::Lenient).ok());
    check(again.city == loc.city && again.country == loc.country && again.source == loc.source);
  }
  return 0;
}
