// The flag parser on arbitrary argument lists (NUL-separated): no crash, a known outcome,
// usage printed exactly when it must be, and durations that read back as written.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "flags/duration.hpp"
#include "flags/flag_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::flags;
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += char(data[i]);
  }
  FlagSet set("korvel-vorn");
  std::ostringstream out;
  set.setOutput(out);
  set.boolean("preview", false, "Enable labelled demonstration content");
  set.string("listen", "127.0.0.1:8787", "Loopback HTTP address");
  set.integer("n", 0, "a `count`");
  set.duration("wait", std::chrono::seconds(5), "how long");
  Parsed p = set.parse(args);
  bool usage = out.str().find("Usage of korvel-vorn:\n") != std::string::npos;
  if ((p == Parsed::Ok) == usage) __builtin_trap();
  if (p == Parsed::Ok && set.args().size() > args.size()) __builtin_trap();

  for (const auto& a : args) {
    auto d = ParseDuration(a);
    if (!d) continue;
    auto back = ParseDuration(FormatDuration(*d));
    if (!back || *back != *d) __builtin_trap();
  }
  return 0;
}
