// Guard's sampling with the AI stage and a stand-in detector on 16 cameras: every camera has
// a confirmed change on every pass, so each pass runs the detector once per camera. Rows: the
// detector filters every change (no incident), and the detector finds a person in every one
// (an incident, the crop and the AI event row each time). Prints the passes per second the
// sampler manages and the milliseconds one detector run adds.
// Run: bench_ai_stage [passes per row] (default 20).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/ai/ai_stage.hpp"
#include "backend/guard/guard_sampling.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "support/test_images.hpp"

using namespace vorn;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

constexpr int Cameras = 16;

backend::guardRule rule(int n) {
  backend::guardRule r;
  r.id = "BENCH" + std::to_string(1000 + n) + std::string(17, 'A');
  r.camera = "cam" + std::to_string(n);
  r.name = r.camera;
  r.enabled = true;
  r.mode = "motion";
  r.zone = {0, 0, 0.5, 1, {}};
  r.start = "0:00";
  r.end = "0:00";
  r.days = {0, 1, 2, 3, 4, 5, 6};
  r.threshold = 20;
  return r;
}

void writeProgram(const std::string& path, const std::string& answer) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\ncat > /dev/null\necho '" << answer << "'\n";
  ::chmod(path.c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "vorn-bench-ai-stage";
  // The left half of one picture dark, the other's bright: the shift removal leaves the zone changed.
  std::string left(640 * 360 * 3, char(60)), right = left;
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 320; ++x) left[(std::size_t(y) * 640 + x) * 3] = left[(std::size_t(y) * 640 + x) * 3 + 1] =
                                      left[(std::size_t(y) * 640 + x) * 3 + 2] = char(220);
  const std::string frames[2] = {testing::MakeJpegFromPixels(640, 360, left, 80), testing::MakeJpegFromPixels(640, 360, right, 80)};
  struct Row {
    const char* name;
    const char* answer;
  };
  std::printf("%-22s %9s %16s %14s\n", "detector", "passes/s", "ms / pass", "ms / detection");
  for (Row row : {Row{"filters every change", "[]"},
                  Row{"finds a person", R"([{"label":"person","confidence":0.9,"x1":0.1,"y1":0.1,"x2":0.4,"y2":0.9}])"}}) {
    std::filesystem::remove_all(root);
    platform::System sys = platform::System::rootedAt(root);
    writeProgram(sys.path(platform::paths::OnnxDetect), row.answer);
    std::filesystem::create_directories(std::filesystem::path(sys.path(platform::paths::BaseModelShared)).parent_path());
    std::ofstream(sys.path(platform::paths::BaseModelShared)) << "model";
    std::vector<std::string> files;
    for (int n = 0; n < Cameras; ++n) {
      const std::string dir = sys.path(std::string(platform::paths::CameraRuntimePrefix) + "cam" + std::to_string(n));
      std::filesystem::create_directories(dir);
      files.push_back(dir + "/latest-sub.jpg");
    }
    const auto show = [&](const std::string& jpeg) {
      for (const std::string& f : files) {
        std::ofstream(f, std::ios::binary | std::ios::trunc) << jpeg;
        std::filesystem::last_write_time(f, std::filesystem::file_time_type::clock::now());
      }
    };
    const system_clock::time_point start = system_clock::now();
    platform::System fixed = sys;
    fixed.setClock([start] { return start; });
    const std::string state = (root / "state").string();
    std::filesystem::create_directories(state);
    auto monitor = backend::guardMonitor::open(fixed, state);
    if (!monitor) return 1;
    for (int n = 0; n < Cameras; ++n) monitor->state.rules.push_back(rule(n));
    backend::aiSettings settings;
    settings.sys = &fixed;
    settings.stateDirectory = state;
    backend::aiStage stage(settings);
    backend::guardSamplerOptions options;
    options.ai = &stage;
    options.offerClip = [](backend::guardClip) { return true; };
    backend::guardSampler sampler(monitor, options);
    system_clock::time_point t = start;
    show(frames[1]);
    for (int i = 0; i < 8; ++i) sampler.sample(t += 500ms);  // arming
    const auto t0 = steady_clock::now();
    for (int i = 0; i < passes; ++i) {
      show(frames[i % 2]);
      sampler.sample(t += 500ms);
    }
    const double seconds = std::chrono::duration<double>(steady_clock::now() - t0).count();
    {
      std::lock_guard lock(monitor->mu);
      const std::string& status = monitor->runtime.begin()->second.status;
      if (status != "Armed (AI filtered)" && status != "Alert recorded") {
        std::printf("unexpected status: %s\n", status.c_str());
        return 1;
      }
    }
    std::printf("%-22s %9.2f %16.1f %14.2f\n", row.name, passes / seconds, seconds * 1000 / passes,
                seconds * 1000 / passes / Cameras);
  }
  std::filesystem::remove_all(root);
  return 0;
}
