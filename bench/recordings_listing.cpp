// The recordings library over a full volume: one page of the listing (list every camera
// folder, read each clip's information, keep the newest 101) over 50,000 clips in 16 camera
// folders, first page and a page deep in the order through the cursor; and the time from a
// compatible-playback request to the first playable part of a 1080p HEVC clip (duration
// probe plus the transcode of part 0).
//
//   bench_recordings_listing [folder on the file system to test] [clips] [cameras] [runs] [listing-only]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/recordings/compatible_playback.hpp"
#include "backend/recordings/recordings_library.hpp"
#include "mounted/confined_root.hpp"
#include "tree_reference.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;

using bench::median;
using bench::ms;

// One page as listRecordings makes it.
static std::vector<backend::recordedClip> page(const mounted::Root& root, const backend::ClipFilter& filter) {
  auto names = backend::recordingCameraNames(root);
  auto list = backend::newestRecordings(tasks::Context(), root, *names, filter);
  if (!list) std::exit(3);
  if (list->size() > 100) list->resize(100);
  return *list;
}

// Clip i starts 10 s after clip i-1, the cameras taking turns.
static std::string clipName(int i, int cameras) {
  int h = i / 360, m = (i / 6) % 60, s = (i % 6) * 10;
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z-ABCDEFGHIJKLMNOPQRSTUVWXYZ-C-{:06d}.mp4", 2024 + h / 24 / 336,
                     1 + h / 24 / 28 % 12, 1 + h / 24 % 28, h % 24, m, s, i / cameras);
}

static int run(int argc, char** argv) {
  std::string parent = argc > 1 ? argv[1] : fs::temp_directory_path().string();
  int clips = argc > 2 ? std::atoi(argv[2]) : 50000;
  int cameras = argc > 3 ? std::atoi(argv[3]) : 16;
  int runs = argc > 4 ? std::atoi(argv[4]) : 7;
  std::string base = parent + "/vorn-listing-bench-XXXXXX";
  if (!::mkdtemp(base.data())) return 1;
  bench::TreeGuard guard{base};

  auto made = Clock::now();
  for (int c = 0; c < cameras; c++) fs::create_directories(fmt::format("{}/camera-{:02d}", base, c));
  for (int i = 0; i < clips; i++) {
    if (bench::stopped()) return 130;
    std::string name = fmt::format("{}/camera-{:02d}/{}", base, i % cameras, clipName(i, cameras));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "x", 1) != 1) return 1;
    ::close(fd);
  }
  std::printf("created %d clips in %d folders under %s in %.0f ms\n", clips, cameras, base.c_str(), ms(Clock::now() - made));

  auto root = mounted::OpenConfined(base);
  if (!root) return 1;
  std::vector<double> first, deep, ref, find;
  backend::ClipFilter deepFilter;
  for (int run = 0; run < runs; run++) {
    if (bench::stopped()) return 130;
    // The references and ours take turns, so the machine's load falls on both alike.
    auto t = Clock::now();
    if (bench::listAndSort(base) != size_t(clips)) return 4;
    ref.push_back(ms(Clock::now() - t));
    find.push_back(bench::findSort(base));
    t = Clock::now();
    auto p = page(*root, {});
    first.push_back(ms(Clock::now() - t));
    if (p.size() != 100) return 2;
    // A cursor half-way through the library: the clip that ends page clips/200.
    if (!deepFilter.after) {
      const int i = clips - 1 - clips / 2 + 1;
      std::string camera = fmt::format("camera-{:02d}", i % cameras);
      std::string name = clipName(i, cameras);
      struct stat st {};
      if (::stat((base + "/" + camera + "/" + name).c_str(), &st) != 0) return 5;
      deepFilter.after = backend::describeClip(camera, name, st);
    }
    t = Clock::now();
    auto d = page(*root, deepFilter);
    deep.push_back(ms(Clock::now() - t));
    if (d.size() != 100) return 2;
  }
  double r = median(ref), f = median(find);
  std::printf("%d clips in %d folders, medians of %d alternating runs:\n", clips, cameras, runs);
  std::printf("  getdents listing + sort %.1f ms; find | sort %.1f ms\n", r, f);
  std::printf("  listing page 1          %.1f ms (min %.1f, max %.1f)  ratio to listing+sort %.2f, to find|sort %.2f\n",
              median(first), *std::min_element(first.begin(), first.end()),
              *std::max_element(first.begin(), first.end()), median(first) / r, median(first) / f);
  std::printf("  listing page %d (cursor) %.1f ms  ratio to listing+sort %.2f, to find|sort %.2f\n", clips / 200 + 1,
              median(deep), median(deep) / r, median(deep) / f);
  fs::remove_all(base);
  if (argc > 5 && std::string(argv[5]) == "listing-only") return 0;

  // The first playable part of a 1080p HEVC clip.
  std::string clipDir = parent + "/vorn-hevc-bench-XXXXXX";
  if (!::mkdtemp(clipDir.data())) return 1;
  bench::TreeGuard clipGuard{clipDir};
  const std::string clip = clipDir + "/clip.mp4";
  std::string cmd = "/usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
                    "-t 30 -pix_fmt yuv420p -c:v libx265 -preset fast -x265-params log-level=none:keyint=50 -tag:v hvc1 " + clip;
  if (std::system(cmd.c_str()) != 0) return 4;
  std::vector<double> toFirst, encodeOnly;
  for (int run = 0; run < std::min(runs, 5); run++) {
    int fd = ::open(clip.c_str(), O_RDONLY | O_CLOEXEC);
    auto t = Clock::now();
    auto d = backend::recordingDuration(tasks::Context(), platform::System::production(), fd);
    auto probed = Clock::now();
    auto part = backend::encodePlaybackPart(tasks::Context(), platform::System::production(), fd, 0);
    auto done = Clock::now();
    ::close(fd);
    if (!d || !part || part->empty()) return 5;
    toFirst.push_back(ms(done - t));
    encodeOnly.push_back(ms(done - probed));
    if (run == 0) std::printf("1080p HEVC: %.1f s clip, part 0 is %zu bytes\n", *d, part->size());
  }
  std::printf("first playable part (probe + transcode of part 0): median %.0f ms (transcode alone %.0f ms)\n",
              median(toFirst), median(encodeOnly));
  fs::remove_all(clipDir);
  return 0;
}

int main(int argc, char** argv) {
  return bench::guarded([&] { return run(argc, argv); });
}
