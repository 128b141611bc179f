// The record-camera process's own cost over a minute of recording one camera from the RTSP
// stand-in, in normal and in direct live mode: CPU time and resident memory of that process
// alone (its ffmpeg children are not counted). Runs as root in private mount and network
// namespaces with a tmpfs recordings volume.
//
//   bench_recorder_process <path of korvel-vorn> [seconds]
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "process/command.hpp"
#include "support/private_network.hpp"
#include "support/rtsp_camera.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace std::chrono_literals;

// Gives false at the first step that fails. enterPrivateNetworkAndMounts reports a refusal as
// text, so an empty string means success.
static bool enterNamespaces() {
  if (!testing::enterPrivateNetworkAndMounts().empty()) return false;
  // The small tmpfs covers the machine's own /srv, so the folders made next never reach its disk.
  // Each mount comes before the folders meant to lie on it, since a later mount would hide them.
  if (::mount("tmpfs", "/srv", "tmpfs", 0, "size=1m") != 0) return false;
  fs::create_directories("/srv/korvel-vorn/recordings");
  if (::mount("tmpfs", "/srv/korvel-vorn/recordings", "tmpfs", 0, "size=8g") != 0) return false;
  fs::create_directories("/srv/korvel-vorn/recordings/korvel-recordings");
  return true;
}

// utime + stime of the process itself, in seconds.
static double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The second field of stat is the program name in parentheses, which may itself hold blanks or
  // parentheses. Parsing therefore starts after the last ')', and + 2 also skips the blank, so the
  // first word read is field 3.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // `i` is the field number counted from 1: 14 is utime and 15 is stime, both in clock ticks. The
  // children's times are in later fields and stay out.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // With 100 ticks a second, 150 + 50 ticks make 2.0 s.
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The search for the value starts just past the key, so blanks between the two are dropped and the
// unit is kept.
static std::string status(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(line.find_first_not_of(" \t", std::strlen(key)));
  return "?";
}

// Sends one datagram and expects no answer. The result is not looked at, so a request sent before
// the socket exists is simply lost and the next round asks again.
static void ask(const std::string& sock, const char* word) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // `a` starts zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ::sendto(fd, word, std::strlen(word), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

// Runs one recorder process from start to exit and prints one result line. The base folder's name
// carries the mode, so the two runs share no live folder.
static void measure(const std::string& exe, const std::string& rtsp, bool direct, int seconds) {
  std::string base = "/tmp/bench-recorder-" + std::to_string(::getpid()) + (direct ? "-direct" : "-normal");
  fs::create_directories(base + "/credentials");
  fs::create_directories(base + "/live");
  // The stream is a temporary, closed at the end of this statement, so the address is on file
  // before the process starts.
  std::ofstream(base + "/credentials/rtsp") << rtsp << "\n";
  process::Command c(exe, {"record-camera", "bench"});
  c.cleanEnv().stdoutTo(process::Output::Discard).stderrTo(process::Output::Discard);
  c.env("TZ", "UTC0").env("CREDENTIALS_DIRECTORY", base + "/credentials").env("RUNTIME_DIRECTORY", base + "/live");
  if (direct) c.env("VORN_DIRECT_LIVE", "1");
  auto running = c.start(tasks::Context::background());
  if (!running) {
    std::fprintf(stderr, "start: %s\n", running.error().text().c_str());
    return;
  }
  pid_t pid = running->pid();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Each round asks first and then sleeps 5 s, so 60 s makes 12 rounds.
  while (std::chrono::steady_clock::now() < until) {
    // In direct mode a viewer keeps the grid images and the single-camera view asked for.
    if (direct) {
      ask(base + "/live/preview.sock", "grid-jpeg");
      ask(base + "/live/preview.sock", "main-jpeg");
    }
    std::this_thread::sleep_for(5s);
  }
  // Both readings need the process alive: its memory lines vanish when it exits, and its /proc
  // folder once wait() has collected it. The CPU time counts from the start of the process,
  // start-up included.
  double cpu = cpuSeconds(pid);
  std::string rss = status(pid, "VmRSS:"), hwm = status(pid, "VmHWM:");
  ::kill(pid, SIGTERM);
  auto out = running->wait();
  std::printf("%-7s mode: %d s recorded, process CPU %.2f s (%.2f%% of one core), RSS %s, peak RSS %s, exit %d\n",
              direct ? "direct" : "normal", seconds, cpu, 100.0 * cpu / seconds, rss.c_str(), hwm.c_str(),
              out.exitCode);
  // Only after the wait, since the process uses this folder as its runtime directory until it
  // ends.
  fs::remove_all(base);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <korvel-vorn> [seconds]\n", argv[0]);
    return 2;
  }
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  // Comes before the camera and the recorder start, so that both inherit the private namespaces
  // and can reach each other.
  if (!enterNamespaces()) {
    std::fprintf(stderr, "needs root for private mount and network namespaces\n");
    return 1;
  }
  testing::RtspCamera::Options o;
  o.pattern = "snow";
  testing::RtspCamera camera(o);
  if (!camera.start()) {
    std::fprintf(stderr, "camera stand-in: %s\n", camera.failure().c_str());
    return 1;
  }
  const std::string rtsp = camera.url("/Streaming/channels/101");
  const std::string exe = fs::absolute(argv[1]).string();
  // measure returns only after its process has ended, so the two modes never record at the same
  // time, though both use the same camera.
  measure(exe, rtsp, false, seconds);
  measure(exe, rtsp, true, seconds);
  return 0;
}
