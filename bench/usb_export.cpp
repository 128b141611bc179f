// A recording's road to a USB drive, end to end: curl posts the export to the dashboard's
// route (a process of its own), which makes the branded copy and streams it to the helper
// (one process per connection, as systemd starts it), which writes it to a tmpfs "drive" in
// this program's private mount namespace. Branding is the real brandMedia with a stand-in
// encoder that copies the clip: a real re-encode's speed depends on the picture, not on the
// export path. Clips of 256 MiB and 2 GiB show whether memory stays flat with size.
//
//   bench_usb_export [MiB of the big clip, default 2048]    (root; uses /tmp on disk)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/recordings/media_brand.hpp"
#include "backend/recordings/recordings_usb_export.hpp"
#include "exportusb/volumes.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "platform/paths.hpp"
#include "storageadmin/protocol/helper_client.hpp"
#include "storageadmin/recording_export.hpp"
#include "storageadmin/serve.hpp"
#include "support/curl.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"

namespace fs = std::filesystem;
namespace paths = vorn::platform::paths;
using namespace vorn;
using Clock = std::chrono::steady_clock;

static const char* const Clip = "20260101T000000Z-RUNA-C-000001.mp4";

static std::string listing() {
  return R"({"blockdevices":[{"path":"/dev/sdx","type":"disk","tran":"usb","size":8000000000,"ro":false,"maj:min":"8:208","model":"Bench","serial":"B1","mountpoints":[null],"children":[)"
         R"({"path":"/dev/sdx1","type":"part","size":8000000000,"ro":false,"maj:min":"8:209","fstype":"exfat","uuid":"BE-01","partuuid":"p-b","label":"BENCH","mountpoints":[null]}]}]})";
}

static long statusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

static void writeClip(const std::string& path, long mib) {
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  for (long i = 0; i < mib; ++i) {
    block[0] = char(i);
    std::fwrite(block.data(), 1, block.size(), f);
  }
  std::fclose(f);
}

// The helper's socket: each connection is served by a new process; its peak memory is sent
// back on `report` as one line when it ends.
[[noreturn]] static void helperListener(const platform::System& sys, int listenFd, int report) {
  for (;;) {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    pid_t pid = ::fork();
    if (pid == 0) {
      storageadmin::Actions actions;
      actions.exportRecording = [&sys](storageadmin::HelperConnection& conn, const storageadmin::RecordingExport& e) {
        return storageadmin::exportRecording(sys, conn, e);
      };
      storageadmin::Serve(sys, c, c, actions);
      ::_exit(0);
    }
    ::close(c);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    const std::string line = std::to_string(ru.ru_maxrss) + "\n";
    (void)!::write(report, line.data(), line.size());
  }
}

// The dashboard: the export route on a loopback server; its address goes out on `report`.
[[noreturn]] static void dashboard(const platform::System& sys, const std::string& stateDir, int report) {
  testing::MemoryFiles ui;
  ui.add("/assets/vorn-mark.png", "mark");  // the stand-in encoder never looks at it
  backend::configureMediaBrand(ui);
  backend::RecordingExportClient client;
  client.sys = &sys;
  http::Router router;
  router.handle("POST /api/recordings/{camera}/{clip}/export", backend::exportRecording(client, stateDir));
  http::ServerOptions options;
  http::Server server([&router](http::ResponseWriter& w, http::Request& r) { router.serve(w, r); }, options);
  auto addr = server.listen("127.0.0.1:0");
  const std::string line = (addr ? *addr : std::string("-")) + "\n";
  (void)!::write(report, line.data(), line.size());
  for (;;) ::pause();
}

static std::string readLine(int fd) {
  std::string s;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') s += ch;
  return s;
}

int main(int argc, char** argv) {
  const long bigMiB = argc > 1 ? std::atol(argv[1]) : 2048;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "needs root and a private mount namespace\n");
    return 1;
  }
  testing::TempRoot root;
  const platform::System sys = root.system();
  const std::string stateDir = root.dir().string() + "/state";
  const std::string drive = root.dir().string() + "/drive";
  fs::create_directories(stateDir);
  fs::create_directories(root.path(paths::RunDir));
  fs::create_directories(drive);
  root.write(paths::Fstab, "");
  // The recordings volume: a directory on disk bound onto itself, so it is a mount point.
  const std::string volume = root.path(paths::RecordingsVolume);
  fs::create_directories(volume + "/korvel-recordings/door");
  if (::mount(volume.c_str(), volume.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount("tmpfs", drive.c_str(), "tmpfs", 0, ("size=" + std::to_string(bigMiB + 64) + "m").c_str()) != 0) {
    std::fprintf(stderr, "mounts refused: %s\n", std::strerror(errno));
    return 1;
  }
  root.write("/lsblk-listing.json", listing());
  testing::FakeProgram lsblk(root, paths::Lsblk, "cat '" + root.path("/lsblk-listing.json") + "'");
  testing::FakeProgram mount(root, paths::Mount, "exec /usr/bin/mount --bind '" + drive + "' \"$8\"");
  testing::FakeProgram umount(root, paths::Umount, "exec /usr/bin/umount \"$@\"");
  testing::FakeProgram nice(root, paths::Nice, "shift 2; exec \"$@\"");
  // The encoder's output path is its last argument; descriptor 3 is the clip.
  testing::FakeProgram ffmpeg(root, paths::Ffmpeg, "for a; do out=$a; done; exec cat /proc/self/fd/3 > \"$out\"");

  int helperPipe[2], dashPipe[2];
  if (::pipe2(helperPipe, O_CLOEXEC) != 0 || ::pipe2(dashPipe, O_CLOEXEC) != 0) return 1;
  const std::string socketPath = sys.path(paths::StorageSocket);
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, socketPath.c_str(), sizeof sa.sun_path - 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 8) != 0) return 1;
  const pid_t helperPid = ::fork();
  if (helperPid == 0) helperListener(sys, lfd, helperPipe[1]);
  const pid_t dashPid = ::fork();
  if (dashPid == 0) dashboard(sys, stateDir, dashPipe[1]);
  const std::string address = readLine(dashPipe[0]);
  std::printf("dashboard pid %d on %s, helper listener pid %d\n", int(dashPid), address.c_str(), int(helperPid));

  const auto id = exportusb::VolumesFrom(listing(), "")->front().ID;
  const std::string clipPath = volume + "/korvel-recordings/door/" + Clip;
  std::printf("dashboard idle: VmRSS %ld KiB\n", statusKiB(dashPid, "VmRSS:"));
  {
    // A helper that only reads and refuses one request: its floor, to read the others against.
    storageadmin::Request nothing;
    auto r = storageadmin::ExchangeWithHelper(socketPath, nothing, {});
    std::printf("helper answering one request: peak RSS %s KiB (%s)\n", readLine(helperPipe[0]).c_str(),
                r ? r->message.c_str() : r.error().text().c_str());
  }
  for (long mib : {256L, bigMiB}) {
    writeClip(clipPath, mib);
    ::sync();
    const auto t0 = Clock::now();
    auto a = testing::curl({"--max-time", "2100", "-X", "POST", "-H", "Content-Type: application/json", "-H",
                            "Origin: http://" + address, "--data-binary",
                            R"({"volume":")" + id + R"(","format":"mp4"})",
                            "http://" + address + "/api/recordings/door/" + Clip + "/export"});
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const long helperPeak = std::atol(readLine(helperPipe[0]).c_str());
    const double bytes = double(mib) * 1048576.0;
    std::printf("%5ld MiB clip: HTTP %d in %.1f s = %.1f MB/s (branding copy included); dashboard VmHWM %ld KiB, "
                "helper peak RSS %ld KiB\n  answer: %s",
                mib, a.status, seconds, bytes / seconds / 1e6, statusKiB(dashPid, "VmHWM:"), helperPeak,
                a.body.c_str());
    const std::string saved = drive + "/Korvel Vorn OS/Korvel-01.mp4";
    std::error_code ec;
    std::printf("  on the drive: %lld bytes\n", (long long)fs::file_size(saved, ec));
    fs::remove(saved, ec);
  }

  // The transfer alone: the dashboard's client straight from the clip file to the helper.
  {
    const int src = ::open(clipPath.c_str(), O_RDONLY | O_CLOEXEC);
    backend::RecordingExportClient client;
    client.sys = &sys;
    const auto t0 = Clock::now();
    const auto r = backend::sendRecordingExport(tasks::Context(), client, id, "mp4", std::int64_t(bigMiB) << 20, src);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(src);
    const long helperPeak = std::atol(readLine(helperPipe[0]).c_str());
    std::printf("transfer only, %ld MiB: %.1f s = %.1f MB/s, helper peak RSS %ld KiB, ok %d\n", bigMiB, seconds,
                double(bigMiB) * 1048576.0 / seconds / 1e6, helperPeak, int(r.ok));
  }

  ::kill(dashPid, SIGKILL);
  ::kill(helperPid, SIGKILL);
  ::waitpid(dashPid, nullptr, 0);
  ::waitpid(helperPid, nullptr, 0);
  std::error_code ec;
  fs::remove(clipPath, ec);
  ::umount2(drive.c_str(), MNT_DETACH);
  ::umount2(volume.c_str(), MNT_DETACH);
  return 0;
}
