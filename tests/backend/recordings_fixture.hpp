#pragma once
// The recordings volume for the library tests: a tmpfs mounted at the seam's volume path in
// the test's private mount namespace, clip files with chosen sizes and times, real clips made
// once per test process by ffmpeg (H.264 and HEVC, plain and fragmented MP4), and the real
// ffmpeg, ffprobe, nice and caption font linked in at their paths under the seam.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/live_fixture.hpp"
#include "mounted/private_mounts.hpp"
#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend::recordings_testing {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

// How a test clip is made.
struct ClipKind {
  std::string codec;  // "h264" or "hevc"
  bool fragmented = false;
  std::string size = "320x180";
  int seconds = 2;
  std::string key() const { return codec + (fragmented ? "-frag-" : "-plain-") + size + "-" + std::to_string(seconds); }
};

// Makes each kind once per process in a private temporary folder.
inline std::string madeClip(const ClipKind& k) {
  static testing::TempRoot store;
  static std::map<std::string, std::string> made;
  auto it = made.find(k.key());
  if (it != made.end()) return it->second;
  const std::string out = (store.dir() / (k.key() + ".mp4")).string();
  std::string cmd = "/usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=" + k.size +
                    ":rate=15 -t " + std::to_string(k.seconds) + " -pix_fmt yuv420p -g 15 " +
                    (k.codec == "hevc" ? "-c:v libx265 -x265-params log-level=none -tag:v hvc1 " : "-c:v libx264 ") +
                    (k.fragmented ? "-movflags +frag_keyframe+empty_moov+default_base_moof " : "") + "-f mp4 " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  made[k.key()] = out;
  return out;
}

inline void linkProgram(const testing::TempRoot& root, std::string_view absolute) {
  fs::path at = root.path(absolute);
  fs::create_directories(at.parent_path());
  std::error_code ec;
  fs::create_symlink(std::string(absolute), at, ec);
}

class RecordingsVolume {
 public:
  testing::TempRoot root;
  platform::System sys = root.system();
  std::string stateDir = root.dir().string() + "/state";
  std::unique_ptr<testing::Tmpfs> volume;

  explicit RecordingsVolume(bool mount = true, std::string options = "size=256m") {
    fs::create_directories(stateDir);
    fs::create_directories(root.path(paths::RecordingsVolume));
    if (mount && testing::MountRefusal.empty()) volume = std::make_unique<testing::Tmpfs>(root.path(paths::RecordingsVolume), options);
  }
  // Links the real media programs and the caption font in at their paths under the seam.
  void realPrograms() const {
    for (auto p : {paths::Ffmpeg, paths::Ffprobe, paths::Nice, paths::CaptionFont}) linkProgram(root, p);
  }
  std::string recordings() const { return root.path(paths::RecordingsDir); }
  std::string cameraDir(const std::string& camera) const {
    fs::create_directories(recordings() + "/" + camera);
    return recordings() + "/" + camera;
  }
  // A clip file of `bytes` bytes with its modification time.
  std::string clip(const std::string& camera, const std::string& name, std::size_t bytes = 16,
                   WallClock::time_point mtime = WallClock::time_point(std::chrono::seconds(1'800'000'000))) const {
    const std::string path = cameraDir(camera) + "/" + name;
    live_testing::RuntimeFixture::file(path, bytes, 0s, mtime);
    return path;
  }
  // A real clip copied in.
  std::string realClip(const std::string& camera, const std::string& name, const ClipKind& kind) const {
    const std::string path = cameraDir(camera) + "/" + name;
    fs::copy_file(madeClip(kind), path, fs::copy_options::overwrite_existing);
    return path;
  }
};

#define VORN_REQUIRE_VOLUME(v)                                   \
  do {                                                           \
    VORN_REQUIRE_PRIVATE_MOUNTS();                               \
    ASSERT_TRUE((v).volume) << "no volume";                      \
    ASSERT_EQ((v).volume->failure(), "");                        \
  } while (0)

}  // namespace vorn::backend::recordings_testing
