// The recorder's own cost while recording one camera from the RTSP stand-in: CPU time and
// resident memory of this process (ffmpeg and the stand-in are children and not counted).
// Runs as root in a private mount namespace with a tmpfs recordings volume.
//
//   bench_recorder_one_camera [seconds]
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "recorder/live_profile.hpp"
#include "recorder/segment_recorder.hpp"
#include "support/rtsp_camera.hpp"

namespace fs = std::filesystem;
using namespace vorn;

// Finds the line of /proc/self/status that starts with `key`, colon included, and returns what
// follows the blanks after it, unit and all: "VmRSS:" on a line "VmRSS:   5120 kB" gives "5120
// kB". Without such a line the result is "?".
static std::string status(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) {
      std::string v = line.substr(std::string(key).size());
      return v.substr(v.find_first_not_of(" \t"));
    }
  return "?";
}

// RUSAGE_SELF adds up all threads of this process, so the recording thread counts, while child
// processes do not. User and system time are summed: 1.7 s and 0.6 s give 1 + 1300000 / 1e6 = 2.3.
static double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  // Marking the whole tree private keeps the tmpfs mounted below from spreading back to the
  // machine's own namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "needs root for a private mount namespace\n");
    return 1;
  }
  std::string dir = (fs::temp_directory_path() / "vorn-recorder-bench-XXXXXX").string();
  // mkdtemp writes the real name over the X's in `dir`, so each path built from it has to come
  // after this call.
  if (!::mkdtemp(dir.data())) return 1;
  auto sys = platform::System::rootedAt(dir);
  fs::create_directories(sys.path(platform::paths::RecordingsVolume));
  if (::mount("tmpfs", sys.path(platform::paths::RecordingsVolume).c_str(), "tmpfs", 0, "size=8g") != 0) return 1;
  fs::create_directories(sys.path(platform::paths::RecordingsDir));
  fs::create_directories(fs::path(sys.path(platform::paths::Ffmpeg)).parent_path());
  fs::create_symlink("/usr/bin/ffmpeg", sys.path(platform::paths::Ffmpeg));
  std::string live = dir + "/run/korvel-vorn-camera-bench";
  fs::create_directories(live);
  log::SetSinkForTesting([](std::string_view) {});

  vorn::testing::RtspCamera camera(vorn::testing::RtspCamera::Options{.width = 1280, .height = 720, .fps = 15});
  if (!camera.start()) {
    std::fprintf(stderr, "%s\n", camera.failure().c_str());
    return 1;
  }
  // Clips of 10 s, so that a minute publishes several; the monitor keeps its real 2 s.
  recorder::Environment env{sys, {}};
  env.timing.clipMinute = std::chrono::milliseconds(1000);

  std::stop_source stop;
  // The recorder runs on a thread of this process, which is what lets cpuSeconds see it. The
  // thread borrows `env`, `camera`, `live` and `stop` by reference, so it must be joined before
  // they go.
  std::thread t([&] {
    auto ctx = tasks::Context::fromToken(stop.get_token());
    (void)recorder::record(ctx, env, "bench", camera.url("/Streaming/channels/101"), live, std::chrono::nanoseconds(0),
                           recorder::mainProfile(), false);
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));  // past start-up
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = cpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Read while the recorder still runs. VmHWM is the peak since the process began, so it covers
  // start-up, unlike the CPU figure, which starts from `cpu0`.
  std::string rss = status("VmRSS:"), hwm = status("VmHWM:");
  // Counting starts only after the join, when the recorder has returned and no longer changes the
  // clip folder.
  stop.request_stop();
  t.join();
  size_t clips = 0;
  for (auto& e : fs::directory_iterator(sys.path(platform::paths::RecordingsDir) + "/bench")) clips += e.path().extension() == ".mp4";
  std::printf("recording 1 camera (1280x720, 15 fps) for %.0f s: recorder CPU %.3f s (%.2f%% of one core), RSS %s, peak RSS %s, %zu clips\n",
              wall, cpu, 100 * cpu / wall, rss.c_str(), hwm.c_str(), clips);
  camera.stop();
  ::umount2(sys.path(platform::paths::RecordingsVolume).c_str(), MNT_DETACH);
  // The unmount has to come first, as a folder that is still a mount point cannot be removed.
  fs::remove_all(dir);
  return 0;
}
