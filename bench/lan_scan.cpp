// One whole LAN scan of a /24 between two network namespaces: SADP, DHIP, WS-Discovery and
// ONVIF stand-ins at four addresses, RTSP stand-ins at .30 (port 8554, with a login) and
// .250 (port 554), a hostile responder at .24 and 246 absent hosts. Reports the wall time,
// the devices found out of those present, and the CPU time of this process (the scan's;
// the stand-ins are other processes). Runs as root.
//
//   bench_lan_scan [runs]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "discovery/scan.hpp"
#include "support/lan_namespaces.hpp"
#include "support/rtsp_camera.hpp"

using namespace vorn;

static double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (!vorn::testing::NetworkRefusal.empty()) {
    std::fprintf(stderr, "%s\n", vorn::testing::NetworkRefusal.c_str());
    return 1;
  }
  vorn::testing::LanNamespaces lan;
  const std::string n = vorn::testing::LanNamespaces::Subnet;
  for (const char* host : {".20", ".21", ".22", ".23", ".24", ".30", ".250"}) lan.addDevice(n + host);
  if (!lan.startDevices(R"([{"kind":"sadp","address":")" + n + R"(.20"},{"kind":"dhip","address":")" + n +
                        R"(.21"},{"kind":"wsd","address":")" + n + R"(.22"},{"kind":"onvif","address":")" + n +
                        R"(.23"},{"kind":"noise","address":")" + n + R"(.24"}])")) {
    std::fprintf(stderr, "%s\n", lan.failure().c_str());
    return 1;
  }
  vorn::testing::RtspCamera::Options top;
  top.address = n + ".250";
  top.port = 554;
  top.password = "";
  top.netns = lan.lanPath();
  top.width = 160;
  top.height = 90;
  vorn::testing::RtspCamera::Options locked = top;
  locked.address = n + ".30";
  locked.port = 8554;
  locked.password = "camera-pass";
  vorn::testing::RtspCamera a(top), b(locked);
  if (!a.start() || !b.start()) {
    std::fprintf(stderr, "camera stand-in: %s%s\n", a.failure().c_str(), b.failure().c_str());
    return 1;
  }
  const std::set<std::string> present = {n + ".20", n + ".21", n + ".22", n + ".23", n + ".30", n + ".250"};
  int worst = 0;
  tasks::Slots oneAtATime(1);
  for (int run = 1; run <= runs; ++run) {
    double wall = 0, cpu = 0;
    int found = 0;
    std::size_t records = 0;
    lan.inAppliance([&] {
      const double cpu0 = cpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      auto got = discovery::Scan(tasks::Context(), oneAtATime);
      wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu = cpuSeconds() - cpu0;
      if (!got) return;
      records = got->size();
      for (const auto& c : *got) found += int(present.count(c.Address));
    });
    std::printf("run %d: wall %.2f s, found %d of %zu present (%zu records), scan CPU %.2f s\n", run, wall, found,
                present.size(), records, cpu);
    if (found < int(present.size()) || wall > 8.5) worst = 1;
  }
  return worst;
}
