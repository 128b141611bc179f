// The bodies the portal's dashboard routes read from outside: a PPE rule, a table to mark
// clean, and the stored name lists a recogniser writes. No crash; an accepted rule has a
// camera that is not blank and writes itself back as JSON; an accepted table request names a
// zone, trimmed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/portal/portal_hospitality.hpp"
#include "backend/portal/portal_overview_common.hpp"
#include "backend/portal/portal_ppe.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  backend::PendrixPPERule rule;
  if (backend::readPPERule(text, rule)) {
    check(!text::Trim(rule.cameraName).empty());
    check(json::Parse(rule.toJson().text()).ok());
  }
  backend::hospitalityTableRequest table;
  if (backend::readHospitalityTableRequest(text, table)) {
    check(!table.zoneName.empty());
    check(text::Trim(table.zoneName) == table.zoneName);
  }
  if (auto names = backend::portalNameList(text)) check(json::Parse(json::ToValue(*names).dump()).ok());
  return 0;
}
