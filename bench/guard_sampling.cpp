// Guard's sampling cost: the processor time one pass takes per armed camera with 720p and
// 1080p grid pictures, for 1, 16 and 64 cameras, as a share of one core at 2 passes a
// second; then the real 500 ms loop for a few seconds, counting the passes it manages.
// Run: bench_guard_sampling [seconds of loop per row] (default 4).
#include <ctime>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/guard/guard_sampling.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "support/test_images.hpp"

using namespace vorn;
using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

double cpuSeconds(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A camera picture with some texture, so the decoder does the work a real scene asks.
std::string scene(int width, int height) {
  std::string rgb(std::size_t(width) * height * 3, '\0');
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      char* p = &rgb[(std::size_t(y) * width + x) * 3];
      p[0] = char((x * 255 / width + (noise >> 28)) & 0xff);
      p[1] = char((y * 255 / height + (noise >> 27 & 15)) & 0xff);
      p[2] = char(((x + y) / 4 + (noise >> 26 & 15)) & 0xff);
    }
  return testing::MakeJpegFromPixels(width, height, rgb, 80);
}

backend::guardRule rule(int n) {
  backend::guardRule r;
  r.id = "BENCH" + std::to_string(1000 + n) + std::string(17, 'A');
  r.camera = "cam" + std::to_string(n);
  r.name = r.camera;
  r.enabled = true;
  r.mode = "object";
  r.zone = {0.1, 0.1, 0.8, 0.8, {}};
  r.start = "0:00";
  r.end = "0:00";
  r.days = {0, 1, 2, 3, 4, 5, 6};
  r.threshold = 20;
  r.confirmSeconds = 5;
  r.cooldownSeconds = 60;
  return r;
}

struct Row {
  int cameras;
  int width, height;
};

}  // namespace

int main(int argc, char** argv) {
  const int loopSeconds = argc > 1 ? std::atoi(argv[1]) : 4;
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "vorn-bench-guard";
  std::printf("%-8s %-6s %9s %14s %16s %13s\n", "cameras", "frame", "jpeg KiB", "ms CPU / pass", "% core / camera",
              "loop passes/s");
  for (Row row : {Row{1, 1280, 720}, Row{16, 1280, 720}, Row{64, 1280, 720}, Row{1, 1920, 1080}, Row{16, 1920, 1080},
                  Row{64, 1920, 1080}}) {
    std::filesystem::remove_all(root);
    platform::System sys = platform::System::rootedAt(root);
    const std::string jpeg = scene(row.width, row.height);
    std::vector<std::string> frames;
    for (int n = 0; n < row.cameras; ++n) {
      const std::string dir = sys.path(std::string(platform::paths::CameraRuntimePrefix) + "cam" + std::to_string(n));
      std::filesystem::create_directories(dir);
      frames.push_back(dir + "/latest-sub.jpg");
      std::ofstream(frames.back(), std::ios::binary) << jpeg;
    }
    const auto touch = [&] {
      for (const std::string& f : frames) std::filesystem::last_write_time(f, std::filesystem::file_time_type::clock::now());
    };

    // Passes driven directly, on a clock that keeps the frames fresh.
    const system_clock::time_point start = system_clock::now();
    platform::System fixed = sys;
    fixed.setClock([start] { return start; });
    std::filesystem::create_directories(root / "state");
    auto monitor = backend::guardMonitor::open(fixed, (root / "state").string());
    if (!monitor) return 1;
    {
      std::lock_guard lock(monitor->mu);
      for (int n = 0; n < row.cameras; ++n) monitor->state.rules.push_back(rule(n));
    }
    touch();
    backend::guardSampler sampler(monitor);
    system_clock::time_point t = start;
    for (int i = 0; i < 8; ++i) sampler.sample(t += 500ms);  // arming
    const int passes = row.cameras >= 64 ? 10 : 40;
    const double c0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < passes; ++i) sampler.sample(t += 500ms);
    const double perPass = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0) / passes;
    {
      std::lock_guard lock(monitor->mu);
      if (monitor->runtime.begin()->second.status != "Armed") {
        std::printf("not armed: %s\n", monitor->runtime.begin()->second.status.c_str());
        return 1;
      }
    }

    // The real loop on the real clock.
    // Passes per second between the first pass and the last (the first tick comes after 500 ms).
    std::atomic<int> ticks{0};
    std::atomic<std::int64_t> first{0}, last{0};
    {
      backend::guardSamplingLoop loop{backend::guardSampler(monitor)};
      touch();
      loop.start([&] {
        const std::int64_t at = std::chrono::steady_clock::now().time_since_epoch().count();
        if (ticks++ == 0) first = at;
        last = at;
        return system_clock::now();
      });
      std::this_thread::sleep_for(std::chrono::seconds(loopSeconds));
    }
    const double span = double(last - first) / 1e9;
    std::printf("%-8d %-6s %9zu %14.2f %16.3f %13.2f\n", row.cameras, row.height == 720 ? "720p" : "1080p",
                jpeg.size() / 1024, perPass * 1000, perPass * 2 / row.cameras * 100,
                span > 0 ? (ticks - 1) / span : 0.0);
  }
  std::filesystem::remove_all(root);
  return 0;
}
