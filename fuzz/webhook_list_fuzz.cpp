// Any webhooks.json: the reader gives a list of texts or nothing, and each entry the scheme
// rule lets through is https, or plain http whose host is exactly 127.0.0.1.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/cloud/cloud_alerts.hpp"
#include "url/url.hpp"

namespace {
void check(std::string_view target) {
  if (!vorn::backend::alertTargetAllowed(target)) return;
  if (target.starts_with("https://")) return;
  auto u = vorn::url::Parse(target);
  if (!target.starts_with("http://") || !u || u->hostname() != "127.0.0.1") std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& target : vorn::backend::readWebhookURLs(text)) check(target);
  check(text);
  return 0;
}
