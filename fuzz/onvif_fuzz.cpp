// Any bytes as a device's SOAP answer, advertised address, firmware wait time or address
// value, and any text as ffmpeg's error output: the answer is read into records or refused
// with one of the fixed texts, a refused address is never returned, escaped text always
// reads back as XML, wait times stay in range, and the probe sentences are always built.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "backend/cameras/camera_firmware.hpp"
#include "backend/cameras/camera_management.hpp"
#include "backend/cameras/camera_probe.hpp"
#include "discovery/onvif_client.hpp"

namespace {

namespace be = vorn::backend;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::set<std::string> known = {std::string(vorn::discovery::onvif::NotAccepted), vorn::discovery::errCameraLogin.name};

  std::size_t profiles = 0;
  const vorn::discovery::OnvifResult read = [&](const vorn::discovery::OnvifElement& e) -> vorn::Status {
    for (const vorn::discovery::OnvifElement& p : e.all("Profiles")) {
      (void)p.attribute("token");
      (void)p.text("Name");
      ++profiles;
    }
    (void)e.text("Capabilities>Media>XAddr");
    (void)e.text("MediaUri>Uri");
    auto flag = e.boolean("Enabled");
    return flag ? vorn::Status() : vorn::Status(flag.error());
  };
  for (int status : {200, 400}) {
    vorn::Status s = vorn::discovery::readSoapAnswer(status, input, vorn::discovery::onvif::MediaNamespace, "GetProfiles", &read);
    if (!s && !known.count(s.error().text())) fail("unexpected error text", s.error().text());
  }

  auto u = vorn::discovery::localDeviceURL(input, "192.168.1.20", {"http", "https", "rtsp"});
  if (u && (u->hostname() != "192.168.1.20" || u->user)) fail("foreign address accepted", input);

  const std::string escaped = vorn::discovery::xmlValue(input);
  const std::string doc = "<a>" + escaped + "</a>";
  pugi::xml_document parsed;
  if (!parsed.load_buffer(doc.data(), doc.size())) fail("escaped text is not XML", escaped);

  (void)be::rtspStatusTrace(input);
  be::ProbeRunError run;
  run.end = be::ProbeRunError::End::Exited;
  run.exitCode = 1;
  run.errorOutput = std::string(input);
  if (be::streamFailure(std::nullopt, run).empty()) fail("empty failure sentence", input);

  // A firmware answer's wait times: never negative, never past what three digits per field allow.
  if (auto d = be::firmwareDuration(input); d && (d->count() < 0 || *d > std::chrono::hours(24 * 1000)))
    fail("duration out of range", input);
  (void)be::ipv4GlobalUnicast(input);
  return 0;
}
