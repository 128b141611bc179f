// PruneOldestClips over a full volume's worth of clips: 300,000 clips in 64 camera folders
// on a real file system. Reports the time to free one clip (list everything, sort, delete
// the oldest) and the time of a retention pass over every camera folder.
//
//   bench_prune_oldest [folder on the file system to test] [clips] [cameras]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "recorder/recordings_layout.hpp"
#include "recorder/retention.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;

static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int main(int argc, char** argv) {
  std::string parent = argc > 1 ? argv[1] : fs::temp_directory_path().string();
  int clips = argc > 2 ? std::atoi(argv[2]) : 300000;
  int cameras = argc > 3 ? std::atoi(argv[3]) : 64;
  std::string base = parent + "/vorn-prune-bench-XXXXXX";
  if (!::mkdtemp(base.data())) return 1;
  log::setSinkForTesting([](std::string_view) {});

  auto made = Clock::now();
  for (int c = 0; c < cameras; c++) fs::create_directories(fmt::format("{}/camera-{:02d}", base, c));
  // Clip i starts 10 s after clip i-1, the cameras taking turns.
  for (int i = 0; i < clips; i++) {
    int h = i / 360, m = (i / 6) % 60, s = (i % 6) * 10;
    std::string name = fmt::format("{}/camera-{:02d}/2024{:02d}{:02d}T{:02d}{:02d}{:02d}Z-ABCDEFGHIJKLMNOPQRSTUVWXYZ-C-{:06d}.mp4",
                                   base, i % cameras, 1 + h / 24 / 28 % 12, 1 + h / 24 % 28, h % 24, m, s, i / cameras);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    ::close(fd);
  }
  std::printf("created %d clips in %d folders under %s in %.0f ms\n", clips, cameras, base.c_str(), ms(Clock::now() - made));

  // Free space is short until the first deletion.
  std::vector<double> one;
  for (int run = 0; run < 5; run++) {
    int calls = 0;
    auto t = Clock::now();
    auto r = recorder::PruneOldestClips(base, 100, [&]() -> Result<uint64_t> { return ++calls <= 2 ? 0 : 100; });
    one.push_back(ms(Clock::now() - t));
    if (!r || r->removed != 1) return 2;
  }
  std::sort(one.begin(), one.end());
  std::printf("PruneOldestClips, free one clip: median %.1f ms, min %.1f ms, max %.1f ms (5 runs)\n", one[2], one[0], one[4]);

  // Retention: every clip is read and looked at, none is old enough to go.
  std::vector<double> pass;
  auto now = std::chrono::system_clock::now();
  for (int run = 0; run < 5; run++) {
    auto t = Clock::now();
    for (int c = 0; c < cameras; c++) {
      std::string name = fmt::format("camera-{:02d}", c);
      auto root = mounted::OpenConfined(base + "/" + name);
      if (!root) return 3;
      recorder::expireClips(*root, name, std::chrono::hours(24 * 30), now);
    }
    pass.push_back(ms(Clock::now() - t));
  }
  std::sort(pass.begin(), pass.end());
  std::printf("retention pass over %d folders: median %.1f ms, min %.1f ms, max %.1f ms (5 runs)\n", cameras, pass[2],
              pass[0], pass[4]);

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory %ld KiB\n", ru.ru_maxrss);
  fs::remove_all(base);
  return 0;
}
