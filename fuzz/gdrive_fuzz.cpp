// The Google Drive link's readers: the device endpoint's answer is relayed only when its
// first 16 KiB are one JSON object, and the stored link (or a body saving one) decodes into
// a link that is written and read again unchanged, and never shown with its tokens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/cloud/gdrive_link.hpp"
#include "json/read.hpp"

namespace {

using namespace vorn;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool sameLink(const backend::gdriveState& a, const backend::gdriveState& b) {
  return a.connected == b.connected && a.email == b.email && a.accessToken == b.accessToken &&
         a.refreshToken == b.refreshToken && a.folderId == b.folderId && a.updatedAt == b.updatedAt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (backend::GDriveDeviceAnswerReadable(input)) {
    auto v = json::Parse(input.substr(0, backend::GDriveAnswerLimit));
    check(v.ok() && v->is_object());
  }

  backend::gdriveState state;
  if (!json::DecodeFirst(input, input.size(), state, json::Mode::Lenient).ok()) return 0;
  backend::gdriveState again;
  const std::string text = state.toJson().text();
  check(json::DecodeFirst(text, text.size(), again, json::Mode::Strict).ok());
  check(sameLink(state, again));
  auto shown = json::Parse(state.shownJson().text());
  check(shown.ok() && !shown->contains("accessToken") && !shown->contains("refreshToken"));
  return 0;
}
