// What the over-the-air service answers, read as the updater reads it: the offer record,
// its trust check against a key nobody signs with, and the same bytes taken as signed
// manifest bytes. No crash; an offer is never trusted without a signature; an accepted
// manifest is always this executable's component and channel, newer than installed, with
// a 64-digit digest and a size the download may take.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/ota/ota_offer.hpp"

namespace {

using namespace vorn;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string key(32, '\x01');
  if (auto offer = backend::parseOTAOffer(text)) {
    check(!backend::checkOTAOffer(*offer, key, "stable", 0));
    (void)backend::verifyOTAManifestSignature(key, offer->manifestBase64, offer->signature);
  }
  for (std::uint64_t installed : {std::uint64_t(0), std::uint64_t(7)}) {
    auto m = updates::CheckManifest(text, backend::OTAComponent, installed, "stable");
    if (!m) continue;
    check(m->component == backend::OTAComponent && m->channel == "stable" && m->sequence > installed);
    check(m->sha256.size() == 64 && m->size > 0 && !m->artifact.empty());
    (void)backend::isOTAArchive(*m);
  }
  return 0;
}
