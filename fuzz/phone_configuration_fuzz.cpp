// A phone's recovery copy as the restore route reads it: the body decodes or not, the
// backup inside passes the helper's checks or not, every Guard rule and device gets one
// verdict, and a copy that decodes survives being written and read again with the same
// verdicts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/guard/guard_rules.hpp"
#include "backend/phone/phone_configuration.hpp"
#include "json/read.hpp"

namespace {

using namespace vorn;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool validRequest(const backend::phoneConfiguration& body) {
  storageadmin::Request r;
  r.restoreConfiguration = body.configuration;
  r.phoneApproved = true;
  return r.Valid();
}

std::string verdicts(const backend::phoneConfiguration& body) {
  std::string out;
  for (const auto& rule : body.guardRules) out += backend::guardID().matches(rule.id) && rule.valid() ? '1' : '0';
  for (const auto& d : body.devices) out += backend::restoredDeviceFault(d) + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  backend::phoneConfiguration body;
  if (!json::DecodeFirst(input, input.size(), body, json::Mode::Strict).ok()) return 0;
  const bool valid = validRequest(body);
  const std::string faults = verdicts(body);

  backend::phoneConfiguration again;
  const std::string text = body.toJson().text();
  check(json::DecodeFirst(text, text.size(), again, json::Mode::Strict).ok());
  check(validRequest(again) == valid);
  check(verdicts(again) == faults);
  return 0;
}
