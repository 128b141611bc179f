// Any bytes as the feed list updates.json and as the public key file: reading never
// crashes, and what is accepted keeps the rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "updates/release.hpp"
#include "url/url.hpp"

namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vorn;
  if (auto feeds = updates::parseUpdateFeeds(text); feeds) {
    if (feeds->empty() || feeds->size() > 5) fail("accepted feed count out of range");
    for (const auto& f : *feeds) {
      if (!updates::KnownComponent(f.component)) fail("accepted an unknown component");
      if (f.autoInstall() && f.component != "backend") fail("automatic install for another component");
      auto u = url::Parse(f.manifest);
      if (!u || u->scheme != "https" || u->user || !u->rawQuery.empty()) fail("accepted a feed URL that is not plain HTTPS");
    }
  }
  if (auto key = updates::parseUpdateKey(text); key && key->size() != 32) fail("public key of the wrong size");
  return 0;
}
