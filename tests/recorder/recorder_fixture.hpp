#pragma once
// Shared pieces of the recorder tests: a temporary root with the real ffmpeg at its seam
// path, a live directory, a tmpfs recordings volume, captured log lines and ffprobe.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "mounted/private_mounts.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "recorder/environment.hpp"
#include "support/temp_root.hpp"
#include "support/time_scale.hpp"

namespace vorn::recorder::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every log line, for tests that look for the recorder's sentences.
class LogLines {
 public:
  LogLines() {
    log::SetSinkForTesting([this](std::string_view l) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogLines() { log::SetSinkForTesting({}); }
  bool contains(std::string_view text) const {
    std::lock_guard g(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  int count(std::string_view text) const {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) n++;
    return n;
  }
  std::string all() const {
    std::lock_guard g(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls `done` every 50 ms for up to `limit` on the time scale.
inline bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + vorn::testing::scaled(limit);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

inline std::vector<std::string> filesIn(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ffprobe's view of a clip: streams and format as JSON.
inline nlohmann::json probe(const std::string& file) {
  auto out = process::Command("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                                   "stream=codec_type,codec_name,display_aspect_ratio,start_time:format=duration,start_time",
                                                   "-of", "json", file})
                 .stderrTo(process::Output::Discard)
                 .timeout(20s)
                 .run(tasks::Context::background());
  if (!out || !out->success()) return nullptr;
  return nlohmann::json::parse(out->out, nullptr, false);
}

inline double probeDuration(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("format")) return 0;
  return std::stod(j["format"].value("duration", "0"));
}

// A real H.264 clip from ffmpeg's test source: 320x180 at 10 fps with a key frame every
// second, `seconds` long, plain MP4 or fragmented as the recorder writes its segments.
inline bool makeClip(const std::string& file, int seconds, bool fragmented) {
  std::vector<std::string> args = {"-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=320x180:rate=10", "-t", std::to_string(seconds), "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", "-g", "10", "-aspect", "16:9"};
  if (fragmented) args.insert(args.end(), {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"});
  args.insert(args.end(), {"-f", "mp4", file});
  auto out = process::Command("/usr/bin/ffmpeg", args).combineOutput().timeout(60s).run(tasks::Context::background());
  return out && out->success();
}

// A temporary root for one recorder: ffmpeg at its seam path, a live directory and, for
// tests that mount, a tmpfs recordings volume with its korvel-recordings folder.
class RecorderRoot {
 public:
  // Without the real ffmpeg a test puts its own program at the seam path.
  explicit RecorderRoot(bool realFfmpeg = true) : sys_(tmp_.system()) {
    fs::create_directories(fs::path(tmp_.path(platform::paths::Ffmpeg)).parent_path());
    if (realFfmpeg) fs::create_symlink("/usr/bin/ffmpeg", tmp_.path(platform::paths::Ffmpeg));
    live_ = (tmp_.dir() / "run/korvel-vorn-camera-front").string();
    fs::create_directories(live_);
  }

  // Mounts the volume (size in tmpfs terms, "16m") and prepares the clip tree.
  bool mountVolume(const std::string& options = "size=64m") {
    volume_ = std::make_unique<vorn::testing::Tmpfs>(volumePath(), options);
    if (!volume_->failure().empty()) return false;
    fs::create_directories(recordingsPath());
    return true;
  }
  vorn::testing::Tmpfs& volume() { return *volume_; }
  void dropVolume() { volume_.reset(); }

  std::string volumePath() const { return tmp_.path(platform::paths::RecordingsVolume); }
  std::string recordingsPath() const { return tmp_.path(platform::paths::RecordingsDir); }
  std::string cameraPath(const std::string& camera) const { return recordingsPath() + "/" + camera; }
  const std::string& live() const { return live_; }
  const vorn::testing::TempRoot& tmp() const { return tmp_; }
  const platform::System& sys() const { return sys_; }
  void setClipMinutes(int minutes) const {
    tmp_.write(platform::paths::RecordingSettings, "{\"minutes\":" + std::to_string(minutes) + "}");
  }
  bool liveHas(std::string_view name) const { return fs::exists(live_ + "/" + std::string(name)); }
  fs::file_time_type liveTime(std::string_view name) const {
    std::error_code ec;
    return fs::last_write_time(live_ + "/" + std::string(name), ec);
  }

 private:
  vorn::testing::TempRoot tmp_;
  platform::System sys_;
  std::string live_;
  std::unique_ptr<vorn::testing::Tmpfs> volume_;
};

}  // namespace vorn::recorder::testing
