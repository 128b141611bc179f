// The recordings library over a full volume: one page of the listing (list every camera
// folder, read each clip's information, keep the newest 101) over 50,000 clips in 16 camera
// folders, first page and a page deep in the order through the cursor; and the time from a
// compatible-playback request to the first playable part of a 1080p HEVC clip (duration
// probe plus the transcode of part 0).
//
//   bench_recordings_listing [folder on the file system to test] [clips] [cameras] [runs]
#include <fcntl.h>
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

namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;

static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One page as listRecordings makes it; the cursor of its last clip when more follow.
static std::vector<backend::recordedClip> page(const mounted::Root& root, const backend::ClipFilter& filter) {
  auto names = backend::recordingCameraNames(root);
  std::vector<backend::recordedClip> list;
  for (const std::string& n : *names)
    if (!backend::scanRecordingCamera(tasks::Context(), root, n, list, filter)) std::exit(3);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return backend::compareClips(a, b) < 0; });
  if (list.size() > 100) list.resize(100);
  return list;
}

int main(int argc, char** argv) {
  std::string parent = argc > 1 ? argv[1] : fs::temp_directory_path().string();
  int clips = argc > 2 ? std::atoi(argv[2]) : 50000;
  int cameras = argc > 3 ? std::atoi(argv[3]) : 16;
  int runs = argc > 4 ? std::atoi(argv[4]) : 7;
  std::string base = parent + "/vorn-listing-bench-XXXXXX";
  if (!::mkdtemp(base.data())) return 1;

  auto made = Clock::now();
  for (int c = 0; c < cameras; c++) fs::create_directories(fmt::format("{}/camera-{:02d}", base, c));
  for (int i = 0; i < clips; i++) {
    int h = i / 360, m = (i / 6) % 60, s = (i % 6) * 10;
    std::string name = fmt::format("{}/camera-{:02d}/2024{:02d}{:02d}T{:02d}{:02d}{:02d}Z-ABCDEFGHIJKLMNOPQRSTUVWXYZ-C-{:06d}.mp4",
                                   base, i % cameras, 1 + h / 24 / 28 % 12, 1 + h / 24 % 28, h % 24, m, s, i / cameras);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "x", 1) != 1) return 1;
    ::close(fd);
  }
  std::printf("created %d clips in %d folders under %s in %.0f ms\n", clips, cameras, base.c_str(), ms(Clock::now() - made));

  auto root = mounted::OpenConfined(base);
  if (!root) return 1;
  std::vector<double> first, deep;
  backend::ClipFilter deepFilter;
  for (int run = 0; run < runs; run++) {
    auto t = Clock::now();
    auto p = page(*root, {});
    first.push_back(ms(Clock::now() - t));
    if (p.size() != 100) return 2;
    // A cursor half-way through the library.
    if (!deepFilter.after) {
      backend::ClipFilter walk;
      for (int i = 0; i < clips / 200; i++) {
        walk.after = page(*root, walk).back();
      }
      deepFilter = walk;
    }
    t = Clock::now();
    auto d = page(*root, deepFilter);
    deep.push_back(ms(Clock::now() - t));
    if (d.size() != 100) return 2;
  }
  std::printf("listing page 1: median %.1f ms over %d runs (min %.1f, max %.1f)\n", median(first), runs,
              *std::min_element(first.begin(), first.end()), *std::max_element(first.begin(), first.end()));
  std::printf("listing page %d (cursor): median %.1f ms\n", clips / 200 + 1, median(deep));
  fs::remove_all(base);

  // The first playable part of a 1080p HEVC clip.
  std::string clipDir = parent + "/vorn-hevc-bench-XXXXXX";
  if (!::mkdtemp(clipDir.data())) return 1;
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
