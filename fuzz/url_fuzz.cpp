// Any text: parsing never crashes, and a parsed URL's printed form reads back to the same
// printed form. Query values survive encode and parse unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

void roundTrip(const vorn::Result<vorn::url::URL>& first, bool request) {
  if (!first.ok()) return;
  const std::string printed = first->string();
  auto second = request ? vorn::url::ParseRequestURI(printed) : vorn::url::Parse(printed);
  if (!second.ok()) fail("printed URL does not parse", printed, second.error().text());
  if (second->string() != printed) fail("printed URL is not stable", printed, second->string());
  (void)first->redacted();
  (void)first->hostname();
  (void)first->port();
  (void)first->requestURI();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(vorn::url::Parse(text), false);
  // A request target keeps "#" in its opaque part and query, so it reads back as one.
  roundTrip(vorn::url::ParseRequestURI(text), true);

  vorn::url::Values values;
  (void)vorn::url::ParseQuery(text, values);
  const std::string encoded = values.encode();
  vorn::url::Values back;
  if (!vorn::url::ParseQuery(encoded, back).ok() || back.all() != values.all())
    fail("query values do not survive encoding", text, encoded);
  return 0;
}
