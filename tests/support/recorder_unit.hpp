#pragma once
// The real `korvel-vorn record-camera front` as its unit starts it, for end-to-end tests
// and benchmarks that run in namespaces of their own (support/private_network.hpp): the
// unit's environment, a credentials and a runtime directory in a temporary folder, and
// the clips on whatever the caller mounts at the real recordings path.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process/command.hpp"
#include "support/temp_root.hpp"

namespace vorn::testing {

inline const std::string RecordingsMount = "/srv/korvel-vorn/recordings";
inline const std::string FrontClips = RecordingsMount + "/korvel-recordings/front";

class RecorderUnit {
 public:
  explicit RecorderUnit(std::string executable);
  ~RecorderUnit();
  RecorderUnit(const RecorderUnit&) = delete;
  RecorderUnit& operator=(const RecorderUnit&) = delete;

  void setAddress(const std::string& rtsp);
  std::map<std::string, std::string>& env() { return env_; }
  const std::string& live() const { return live_; }
  std::string livePath(std::string_view name) const { return live_ + "/" + std::string(name); }
  bool liveHas(std::string_view name) const;

  // False with the reason in log() when it cannot start.
  bool start();
  bool running() const { return running_.has_value(); }
  // The started process has ended (a zombie not yet waited for), or none was started.
  bool ended() const;
  pid_t pid() const { return running_ ? running_->pid() : -1; }
  void signal(int sig);
  // The exit within `limit`, or nullopt (and the process is killed).
  std::optional<process::Outcome> waitFor(std::chrono::seconds limit);
  const std::string& log() const { return log_; }
  // Processes still running whose command line names this unit's runtime directory: the
  // recorder's ffmpeg children (each writes its previews there), whoever their parent now is.
  std::vector<pid_t> children() const;
  // Those of them that record (their command line has the segment muxer).
  std::vector<pid_t> recordingChildren() const;

 private:
  std::string executable_;
  TempRoot tmp_;
  std::string credentials_;
  std::string live_;
  std::map<std::string, std::string> env_;
  std::optional<process::Running> running_;
  std::string log_;
};

// ffprobe's length of a clip in seconds; nullopt when ffprobe rejects it.
std::optional<double> clipSeconds(const std::string& file);

// The clips of a folder as a player sees them.
struct Footage {
  int clips = 0;
  int rejected = 0;   // clips ffprobe cannot read
  double seconds = 0; // the sum of the lengths of those it reads
};
Footage footageIn(const std::string& dir);

// An ext4 file system in a sparse image on a loop device, mounted with errors=remount-ro
// (for a volume the kernel makes read-only after an error). An empty `size` mounts the
// file system an existing image holds (a copy of another volume's image, say). The image
// is removed with the volume.
class Ext4Volume {
 public:
  Ext4Volume(const std::string& image, const std::string& mountPoint, const std::string& size);
  ~Ext4Volume();
  Ext4Volume(const Ext4Volume&) = delete;
  Ext4Volume& operator=(const Ext4Volume&) = delete;
  const std::string& failure() const { return failure_; }
  // Reports an error as the file system would on a failing disk: ext4 turns read-only.
  bool triggerError();
  // The mount options as /proc/self/mounts shows them.
  std::string options() const;
  // Unmounts, checks and repairs the file system with e2fsck, and mounts it again; false
  // with the reason in failure() when a step fails.
  bool repair();

 private:
  std::string image_, mountPoint_, device_, failure_;
  bool mounted_ = false;
};

}  // namespace vorn::testing
