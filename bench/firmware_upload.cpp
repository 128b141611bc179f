// The two sides of a firmware upgrade on loopback, as separate processes so each one's memory
// is its own: `device` plays an ONVIF camera whose upload address asks for HTTP Digest (so the
// file goes out twice) and hashes what it receives; `dashboard` serves the firmware route
// for one scanned device at that camera. Each prints its address on one line and serves until
// its standard input closes. bench/firmware_upload_memory.sh drives them.
//
//   bench_firmware_upload device
//   bench_firmware_upload dashboard <device service URL> <spool directory>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "backend/cameras/camera_firmware.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/onvif_standin.hpp"

using namespace vorn;
using namespace std::chrono_literals;

namespace {

void serveUntilStdinCloses() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int device() {
  testing::OnvifStandin::Options o;
  o.uploadDigest = true;
  std::string uploadUrl;
  testing::OnvifStandin standin(o, [&](const testing::OnvifRequest& r) {
    if (r.action != "StartFirmwareUpgrade") return testing::OnvifStandin::fault("ter:ActionNotSupported");
    return testing::OnvifStandin::ok("<tds:StartFirmwareUpgradeResponse><tds:UploadUri>" + uploadUrl +
                                     "</tds:UploadUri><tds:ExpectedDownTime>PT2M</tds:ExpectedDownTime>"
                                     "</tds:StartFirmwareUpgradeResponse>");
  });
  uploadUrl = standin.url("/upload");
  std::printf("%s\n", standin.url("/onvif/device_service").c_str());
  std::fflush(stdout);
  serveUntilStdinCloses();
  for (const auto& u : standin.uploads())
    std::fprintf(stderr, "device received %llu bytes%s, sha256 %s\n", static_cast<unsigned long long>(u.bytes),
                 u.httpDigest ? " with Digest" : "", u.sha256.c_str());
  return 0;
}

int dashboard(const std::string& service, const std::string& spool) {
  discovery::NearbyCache cache([&](const tasks::Context&) -> Result<std::vector<discovery::Camera>> {
    discovery::Camera c;
    c.Address = "127.0.0.1";
    c.Service = service;
    c.ID = std::string(64, 'a');
    return std::vector<discovery::Camera>{c};
  });
  if (!cache.scanNearby(tasks::Context())) return 1;
  backend::FirmwareOptions o;
  o.spoolDirectory = spool;
  http::Router router;
  backend::FirmwareSlots slots(backend::FirmwareTransfers);
  backend::CameraMutations mutations;
  router.handle("POST /api/cameras/devices/{id}/firmware",
                backend::cameraFirmware(platform::System::production(), o, cache, slots, mutations));
  // The dashboard's own time-outs.
  http::ServerOptions so;
  so.readHeaderTimeout = 10s;
  so.readTimeout = 10s;
  so.writeTimeout = 15s;
  http::Server server(router.handler(), so);
  auto bound = server.listen("127.0.0.1:0");
  if (!bound) return 1;
  std::printf("%s\n", bound->c_str());
  std::fflush(stdout);
  serveUntilStdinCloses();
  server.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "device") return device();
  if (mode == "dashboard" && argc == 4) return dashboard(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s device | dashboard <service URL> <spool directory>\n", argv[0]);
  return 2;
}
