/*
 * Runs the recorder as a child process and inspects what it leaves: its processes, its clips and
 * the ext4 volume they may lie on. RecorderUnit prepares folders and environment, start() fills
 * running_, and waitFor() reaps the process, keeps its output in log_ and empties running_ again.
 * The recorder's own children are found through /proc by the runtime directory in their command
 * lines. Ext4Volume builds image, loop device and mount in that order and undoes them in reverse,
 * keeping the reason for a failed step in failure_.
 */
#include "support/recorder_unit.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "files/read_file.hpp"
#include "support/time_scale.hpp"

namespace vorn::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

RecorderUnit::RecorderUnit(std::string executable) : executable_(std::move(executable)) {
  credentials_ = (tmp_.dir() / "credentials").string();
  live_ = (tmp_.dir() / "run/korvel-vorn-camera-front").string();
  fs::create_directories(credentials_);
  fs::create_directories(live_);
  env_["TZ"] = "UTC0";
  env_["PATH"] = "/usr/bin:/bin";
  env_["CREDENTIALS_DIRECTORY"] = credentials_;
  env_["RUNTIME_DIRECTORY"] = live_;
}

RecorderUnit::~RecorderUnit() {
  // The recorder is killed and reaped before its children are looked up, so it cannot start
  // another one after the search.
  if (running_) {
    ::kill(running_->pid(), SIGKILL);
    running_->wait();
  }
  for (pid_t p : children()) ::kill(p, SIGKILL);
}

void RecorderUnit::setAddress(const std::string& rtsp) { std::ofstream(credentials_ + "/rtsp") << rtsp << "\n"; }

bool RecorderUnit::liveHas(std::string_view name) const { return fs::exists(livePath(name)); }

bool RecorderUnit::start() {
  process::Command c(executable_, {"record-camera", "front"});
  c.cleanEnv().combineOutput();
  // Changes made through env() take effect only if they come before this point.
  for (const auto& [k, v] : env_) c.env(k, v);
  auto r = c.start(tasks::Context::background());
  if (!r) {
    log_ = r.error().text();
    return false;
  }
  running_.emplace(std::move(*r));
  return true;
}

bool RecorderUnit::ended() const {
  if (!running_) return true;
  // A process that is reaped while its file is read fails the read (ESRCH): it has ended.
  auto read = files::ReadFilePrefix("/proc/" + std::to_string(running_->pid()) + "/stat", 4096);
  const std::string text = read ? *read : std::string();
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the state
  // is found from the last one. In "123 (a b) Z" that is position 8 and the state is at 10. Text
  // from a failed read is empty and counts as ended.
  auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z';
}

void RecorderUnit::signal(int sig) {
  if (running_) ::kill(running_->pid(), sig);
}

std::optional<process::Outcome> RecorderUnit::waitFor(std::chrono::seconds limit) {
  if (!running_) return std::nullopt;
  // wait() takes no limit, so it runs on a second thread while this one watches the clock.
  // running_ must not be reset before done.get() returns, because that thread still uses it; on a
  // timeout, cancel() is what lets the wait finish.
  auto done = std::async(std::launch::async, [this] { return running_->wait(); });
  if (done.wait_for(scaled(limit)) != std::future_status::ready) {
    running_->cancel();
    log_ = done.get().out;
    running_.reset();
    return std::nullopt;
  }
  auto o = done.get();
  log_ = o.out;
  running_.reset();
  return o;
}

namespace {

// Every process whose command line holds `text`, with its arguments.
std::vector<std::pair<pid_t, std::string>> commandLines(const std::string& text) {
  std::vector<std::pair<pid_t, std::string>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process can exit while its command line is read; the read then fails and it is skipped.
    auto read = files::ReadFilePrefix((e.path() / "cmdline").string(), 65536);
    if (!read) continue;
    std::string line = std::move(*read);
    // The kernel separates arguments with null bytes; as spaces they leave one readable line to
    // search.
    std::replace(line.begin(), line.end(), '\0', ' ');
    // A zombie has no command line; it writes nothing either.
    if (line.find(text) != std::string::npos) out.emplace_back(pid_t(std::stoi(name)), line);
  }
  return out;
}

}  // namespace

// The recorder itself is not listed: it learns the directory from RUNTIME_DIRECTORY, not from an
// argument. The test's own process is left out because the destructor kills whatever is returned.
std::vector<pid_t> RecorderUnit::children() const {
  std::vector<pid_t> out;
  for (const auto& [pid, line] : commandLines(live_))
    if (pid != ::getpid()) out.push_back(pid);
  return out;
}

std::vector<pid_t> RecorderUnit::recordingChildren() const {
  std::vector<pid_t> out;
  for (const auto& [pid, line] : commandLines(live_))
    if (line.find("-segment_list") != std::string::npos) out.push_back(pid);
  return out;
}

std::optional<double> clipSeconds(const std::string& file) {
  auto out = process::Command("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                   "format=duration:stream=codec_name", "-of", "csv=p=0", file})
                 .stderrTo(process::Output::Capture)
                 .timeout(20s)
                 .run(tasks::Context::background());
  // With "-v error" ffprobe prints only real errors, so a clip that causes any message is rejected
  // even when the exit status is zero.
  if (!out || !out->success() || !out->err.empty()) return std::nullopt;
  // "h264\n12.300000\n"
  auto nl = out->out.find('\n');
  if (nl == std::string::npos || out->out.substr(0, nl) != "h264") return std::nullopt;
  try {
    // For the output above, nl is 4 and the parse starts at 5, giving 12.3; stod stops at the line
    // feed. A length that is no number, such as "N/A", throws and rejects the clip.
    return std::stod(out->out.substr(nl + 1));
  } catch (...) {
    return std::nullopt;
  }
}

Footage footageIn(const std::string& dir) {
  Footage f;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    // The length test comes first because size() - 4 would wrap around for shorter names.
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".mp4") != 0) continue;
    f.clips++;
    if (auto s = clipSeconds(e.path().string())) {
      f.seconds += *s;
    } else {
      // A rejected clip is already in `clips`, so the readable ones number clips minus rejected.
      f.rejected++;
    }
  }
  return f;
}

Ext4Volume::Ext4Volume(const std::string& image, const std::string& mountPoint, const std::string& size)
    : image_(image), mountPoint_(mountPoint) {
  auto run = [this](const std::string& program, std::vector<std::string> args) -> std::optional<std::string> {
    auto out = process::Command(program, std::move(args)).timeout(60s).run(tasks::Context::background());
    if (!out || !out->success()) {
      failure_ = program + " failed: " + (out ? out->err : out.error().text());
      return std::nullopt;
    }
    return out->out;
  };
  if (!size.empty()) {
    if (!run("/usr/bin/truncate", {"-s", size, image_})) return;
    // -F lets mkfs work on a plain file, and -m 0 reserves no blocks for root, so the recorder can
    // fill the whole volume.
    if (!run("/usr/sbin/mkfs.ext4", {"-q", "-F", "-m", "0", image_})) return;
  }
  auto device = run("/usr/sbin/losetup", {"--find", "--show", image_});
  if (!device) return;
  // losetup prints the device it chose and a line feed: "/dev/loop7\n" becomes "/dev/loop7".
  device_ = device->substr(0, device->find('\n'));
  fs::create_directories(mountPoint_);
  if (::mount(device_.c_str(), mountPoint_.c_str(), "ext4", 0, "errors=remount-ro") != 0) {
    failure_ = "mount ext4: " + std::string(std::strerror(errno));
    return;
  }
  mounted_ = true;
}

Ext4Volume::~Ext4Volume() {
  // A detached unmount succeeds even while files on the volume are open, for instance after a test
  // that failed halfway.
  if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  if (!device_.empty())
    (void)process::Command("/usr/sbin/losetup", {"-d", device_}).timeout(30s).run(tasks::Context::background());
  std::error_code ec;
  fs::remove(image_, ec);
}

bool Ext4Volume::triggerError() {
  // The sysfs folder carries the bare device name, "loop7" for "/dev/loop7".
  const std::string name = device_.substr(device_.rfind('/') + 1);
  std::ofstream out("/sys/fs/ext4/" + name + "/trigger_fs_error");
  out << "test error\n";
  // The flush makes the write happen now, so a refusal by the kernel shows in the stream state
  // returned below.
  out.flush();
  return bool(out);
}

bool Ext4Volume::repair() {
  // This unmount is not a detached one: it fails while files are open, which keeps e2fsck off a
  // file system still in use.
  if (mounted_ && ::umount2(mountPoint_.c_str(), 0) != 0) {
    failure_ = "unmount ext4: " + std::string(std::strerror(errno));
    return false;
  }
  // Cleared at once, so that after a failed check or mount the destructor does not unmount again.
  mounted_ = false;
  // e2fsck exits 1 or 2 when it corrected errors; 4 and above mean it could not.
  auto out = process::Command("/usr/sbin/e2fsck", {"-f", "-y", device_}).timeout(120s).run(tasks::Context::background());
  if (!out || out->exitCode >= 4) {
    failure_ = "e2fsck failed: " + (out ? out->out + out->err : out.error().text());
    return false;
  }
  if (::mount(device_.c_str(), mountPoint_.c_str(), "ext4", 0, "errors=remount-ro") != 0) {
    failure_ = "mount ext4: " + std::string(std::strerror(errno));
    return false;
  }
  mounted_ = true;
  return true;
}

std::string Ext4Volume::options() const {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    // The space after the mount point keeps "/mnt/a" from matching "/mnt/ab". The whole line is
    // returned, or nothing when the volume is not mounted.
    if (line.rfind(device_ + " " + mountPoint_ + " ", 0) == 0) return line;
  }
  return {};
}

}  // namespace vorn::testing
