// PruneOldestClips over a full volume's worth of clips: 300,000 clips in 64 camera folders
// on a real file system. Reports the time to free one clip (list everything, order, delete
// the oldest) and the time of a retention pass over every camera folder, each beside a
// plain listing and sort of the same tree, taken in turns in the same run.
//
//   bench_prune_oldest [folder on the file system to test] [clips] [cameras] [runs]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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
#include "tree_reference.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using bench::Clock;
using bench::ms;

// Clips hold no data but have a clip's size, as the deletion adds sizes up: sparse files
// of 8 MiB, which the pruning counts by their length as it does real clips.
constexpr off_t ClipSize = 8 << 20;

static void row(const char* what, const std::vector<double>& ours, const std::vector<double>& ref) {
  double o = bench::median(ours), r = bench::median(ref);
  std::printf("%-34s ours %7.1f ms   listing+sort %7.1f ms   ratio %.2f\n", what, o, r, o / r);
}

static int run(int argc, char** argv) {
  std::string parent = argc > 1 ? argv[1] : fs::temp_directory_path().string();
  int clips = argc > 2 ? std::atoi(argv[2]) : 300000;
  int cameras = argc > 3 ? std::atoi(argv[3]) : 64;
  int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  std::string base = parent + "/vorn-prune-bench-XXXXXX";
  if (!::mkdtemp(base.data())) return 1;
  bench::TreeGuard guard{base};
  log::SetSinkForTesting([](std::string_view) {});

  auto made = Clock::now();
  for (int c = 0; c < cameras; c++) fs::create_directories(fmt::format("{}/camera-{:02d}", base, c));
  // Clip i starts 10 s after clip i-1, the cameras taking turns.
  for (int i = 0; i < clips; i++) {
    if (bench::stopped()) return 130;
    int h = i / 360, m = (i / 6) % 60, s = (i % 6) * 10;
    std::string name = fmt::format("{}/camera-{:02d}/2024{:02d}{:02d}T{:02d}{:02d}{:02d}Z-ABCDEFGHIJKLMNOPQRSTUVWXYZ-C-{:06d}.mp4",
                                   base, i % cameras, 1 + h / 24 / 28 % 12, 1 + h / 24 % 28, h % 24, m, s, i / cameras);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    bool sized = ::ftruncate(fd, ClipSize) == 0;
    ::close(fd);
    if (!sized) return 1;
  }
  std::printf("created %d clips in %d folders under %s in %.0f ms\n", clips, cameras, base.c_str(), ms(Clock::now() - made));

  // Free space is short until the first deletion. Ours and the reference take turns.
  std::vector<double> one, oneRef;
  for (int run = 0; run < runs && !bench::stopped(); run++) {
    auto t = Clock::now();
    if (bench::listAndSort(base) == 0) return 4;
    oneRef.push_back(ms(Clock::now() - t));
    int calls = 0;
    t = Clock::now();
    auto r = recorder::PruneOldestClips(base, 100, [&]() -> Result<uint64_t> { return ++calls <= 2 ? 0 : 100; });
    one.push_back(ms(Clock::now() - t));
    if (!r || r->removed != 1 || r->freed != uint64_t(ClipSize)) {
      std::fprintf(stderr, "pruning freed %d clip(s), expected 1\n", r ? r->removed : -1);
      return 2;
    }
  }

  // Retention: every clip is read and looked at, none is old enough to go.
  std::vector<double> pass, passRef;
  auto now = std::chrono::system_clock::now();
  for (int run = 0; run < runs && !bench::stopped(); run++) {
    auto t = Clock::now();
    if (bench::listAndSort(base) == 0) return 4;
    passRef.push_back(ms(Clock::now() - t));
    t = Clock::now();
    for (int c = 0; c < cameras; c++) {
      std::string name = fmt::format("camera-{:02d}", c);
      auto root = mounted::OpenConfined(base + "/" + name);
      if (!root) return 3;
      recorder::expireClips(*root, name, std::chrono::hours(24 * 30), now);
    }
    pass.push_back(ms(Clock::now() - t));
  }
  if (bench::stopped()) return 130;
  std::printf("%d clips, %d folders, medians of %d alternating runs:\n", clips, cameras, runs);
  row("PruneOldestClips, free one clip", one, oneRef);
  row("retention pass, nothing expired", pass, passRef);

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory %ld KiB\n", ru.ru_maxrss);
  return 0;
}

int main(int argc, char** argv) {
  return bench::guarded([&] { return run(argc, argv); });
}
