// The fault matrix: the real `korvel-vorn record-camera` recording the RTSP stand-in while
// one fault at a time strikes, and what footage it cost. For each fault it prints the wall
// time of the run, the seconds the fault itself took recording away (a stall, an outage, a
// full disk, the downtime between a kill and the restart a unit would make), the seconds
// ffprobe finds in the published clips, what is lost beyond the fault, and whether every
// published clip plays. Runs as root in private mount and network namespaces on a tmpfs
// recordings volume (an ext4 loop image for the error read-only case).
//
//   bench_recorder_faults <path of korvel-vorn> [fault name ...]
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/private_network.hpp"
#include "support/recorder_unit.hpp"
#include "support/rtsp_camera.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string Volume = testing::RecordingsMount;
const std::string Clips = testing::FrontClips;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

fs::file_time_type mtime(const std::string& p) {
  std::error_code ec;
  return fs::last_write_time(p, ec);
}

bool mountTmpfs(const std::string& dir, const std::string& options) {
  fs::create_directories(dir);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

bool freshVolume() {
  ::umount2(Volume.c_str(), MNT_DETACH);
  if (!mountTmpfs(Volume, "size=4g")) return false;
  fs::create_directories(Volume + "/korvel-recordings");
  return true;
}

bool leaveFree(uint64_t bytes) {
  struct statfs st;
  if (::statfs(Volume.c_str(), &st) != 0) return false;
  uint64_t used = uint64_t(st.f_bsize) * (st.f_blocks - st.f_bfree);
  return ::mount("tmpfs", Volume.c_str(), "tmpfs", MS_REMOUNT, ("size=" + std::to_string(used + bytes)).c_str()) == 0;
}

// One run: the unit, the camera and the clock of the run.
struct Run {
  Run(testing::RecorderUnit& u, testing::RtspCamera& c) : unit(u), camera(c) {}
  testing::RecorderUnit& unit;
  testing::RtspCamera& camera;
  Clock::time_point began = Clock::now();
  Clock::time_point ended{};         // when the final stop was asked for
  double fault = 0;                  // seconds the fault itself took away
  std::vector<std::string> folders;  // where clips ended up (the camera folder by default)
  std::string note;

  fs::file_time_type beat() const { return mtime(unit.livePath("recording")); }
  // The heartbeat moves on past `since`: the recorder writes a segment.
  bool recordingSince(fs::file_time_type since, std::chrono::seconds limit) {
    return waitUntil(limit, [&] { return unit.liveHas("recording") && beat() > since; });
  }
  bool recording(std::chrono::seconds limit = 20s) {
    if (!waitUntil(limit, [&] { return unit.liveHas("recording"); })) return false;
    return recordingSince(beat(), 10s);
  }
  void hold(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }  // the length of a fault or a recording
  bool stop() {
    ended = Clock::now();
    unit.signal(SIGTERM);
    auto out = unit.waitFor(30s);
    return out && out->exited && out->exitCode == 0;
  }
  // What a unit does: start the recorder again each time it ends, until `done` or `limit`.
  bool supervise(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return waitUntil(limit, [&] {
      if (unit.ended()) {
        (void)unit.waitFor(5s);
        unit.start();
      }
      return done();
    });
  }
};

struct Fault {
  const char* name;
  std::function<bool(Run&)> strike;  // from a recording unit to its stop
};

void report(const char* name, Run& run, bool ok) {
  if (run.ended == Clock::time_point{}) run.ended = Clock::now();
  const double window = std::chrono::duration<double>(run.ended - run.began).count();
  if (run.folders.empty()) run.folders.push_back(Clips);
  testing::Footage all;
  double partials = 0;
  for (const auto& dir : run.folders) {
    auto f = testing::footageIn(dir);
    all.clips += f.clips;
    all.rejected += f.rejected;
    all.seconds += f.seconds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".partial")
        if (auto s = testing::clipSeconds(e.path().string())) partials += *s;
  }
  const double lost = window - run.fault - all.seconds;
  std::printf("| %-38s | %6.1f | %5.1f | %7.1f | %8.1f | %5d | %-9s | %s%s%s\n", name, window, run.fault, all.seconds,
              lost, all.clips, all.rejected == 0 ? "yes" : "NO", ok ? "" : "(run did not go as planned) ",
              partials > 0 ? ("kept as partial: " + std::to_string(int(partials + 0.5)) + " s; ").c_str() : "",
              run.note.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <korvel-vorn> [fault ...]\n", argv[0]);
    return 2;
  }
  if (auto refusal = testing::enterPrivateNetworkAndMounts(); !refusal.empty()) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return 1;
  }
  if (!mountTmpfs("/srv", "size=1m")) {
    std::fprintf(stderr, "cannot mount /srv\n");
    return 1;
  }
  testing::RtspCamera::Options o;
  o.pattern = "snow";
  testing::RtspCamera camera(o);
  if (!camera.start()) {
    std::fprintf(stderr, "camera stand-in: %s\n", camera.failure().c_str());
    return 1;
  }
  const std::string exe = fs::absolute(argv[1]).string();
  const auto Rec = 8s;  // recording before a fault, and after the recorder is back

  auto never = [] { return false; };
  const std::vector<Fault> faults = {
      {"SIGTERM",
       [&](Run& r) {
         r.hold(Rec);
         return r.stop();
       }},
      {"SIGTERM during a 5 s camera stall",
       [&](Run& r) {
         r.hold(Rec);
         r.camera.freeze();
         r.hold(5s);
         r.fault = 5;
         bool ok = r.stop();
         r.camera.thaw();
         return ok;
       }},
      {"kill -9 of recorder and children",
       [&](Run& r) {
         r.hold(Rec);
         auto children = r.unit.children();
         r.unit.signal(SIGKILL);
         for (pid_t p : children) ::kill(p, SIGKILL);
         (void)r.unit.waitFor(10s);
         r.unit.start();  // at once, as its unit would
         bool ok = r.recording();
         r.hold(Rec);
         return r.stop() && ok;
       }},
      {"kill -9 of the recording ffmpeg",
       [&](Run& r) {
         r.hold(Rec);
         auto capture = r.unit.recordingChildren();
         if (capture.size() != 1) return false;
         const auto since = r.beat();
         ::kill(capture[0], SIGKILL);
         bool ok = r.supervise(30s, [&] { return r.unit.running() && r.beat() > since && !r.unit.ended(); });
         ok = ok && r.recording();
         r.hold(Rec);
         return r.stop() && ok;
       }},
      {"camera outage of 10 s",
       [&](Run& r) {
         r.hold(Rec);
         r.camera.stop();
         auto gone = Clock::now();
         r.supervise(10s, never);  // the recorder ends with the camera; its unit keeps starting it
         if (!r.camera.start()) return false;
         r.fault = secondsSince(gone);
         const auto back = r.beat();
         bool ok = r.supervise(40s, [&] { return r.beat() > back; });
         r.note = "lost beyond the fault: the unit's restart and the reconnect";
         r.hold(Rec);
         return r.stop() && ok;
       }},
      {"volume swap",
       [&](Run& r) {
         r.hold(Rec);
         // The old disk stays readable here, for counting what it holds.
         fs::create_directories("/srv/old-volume");
         ::mount(Volume.c_str(), "/srv/old-volume", nullptr, MS_BIND, nullptr);
         freshVolume();
         auto swapped = Clock::now();
         bool ok = waitUntil(30s, [&] { return fs::exists(Clips); }) && r.recording(30s);
         r.note = "recording resumed at the next 10 s recheck, " + std::to_string(int(secondsSince(swapped) + 0.5)) +
                  " s after the swap";
         r.hold(Rec);
         r.folders = {"/srv/old-volume/korvel-recordings/front", Clips};
         return r.stop() && ok;
       }},
      {"sudden full disk (8 s)",
       [&](Run& r) {
         r.hold(Rec);
         if (!leaveFree(64 * 1024)) return false;
         r.hold(8s);
         ::mount("tmpfs", Volume.c_str(), "tmpfs", MS_REMOUNT, "size=4g");
         r.fault = 8;
         auto freed = Clock::now();
         bool ok = r.recording(30s);
         r.note = "recording resumed " + std::to_string(int(secondsSince(freed) + 0.5)) +
                  " s after space returned (10 s recheck)";
         r.hold(Rec);
         return r.stop() && ok;
       }},
  };

  std::vector<std::string> only(argv + 2, argv + argc);
  auto wanted = [&](const char* name) {
    if (only.empty()) return true;
    for (const auto& o : only)
      if (std::string(name).find(o) != std::string::npos) return true;
    return false;
  };

  std::printf("| %-38s | %6s | %5s | %7s | %8s | %5s | %-9s | notes\n", "fault", "wall s", "fault", "footage",
              "lost s", "clips", "all play");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(8, '-').c_str(),
              std::string(7, '-').c_str(), std::string(9, '-').c_str(), std::string(10, '-').c_str(),
              std::string(7, '-').c_str(), std::string(11, '-').c_str());
  for (const auto& f : faults) {
    if (!wanted(f.name)) continue;
    if (!freshVolume()) {
      std::fprintf(stderr, "cannot mount the recordings volume\n");
      return 1;
    }
    testing::RecorderUnit unit(exe);
    unit.setAddress(camera.url("/Streaming/channels/101"));
    Run run(unit, camera);
    bool ok = unit.start() && run.recording();
    ok = ok && f.strike(run);
    report(f.name, run, ok);
    ::umount2("/srv/old-volume", MNT_DETACH);
  }

  if (wanted("error read-only")) {
    ::umount2(Volume.c_str(), MNT_DETACH);
    testing::Ext4Volume ext4("/tmp/bench-recorder-faults-" + std::to_string(::getpid()) + ".img", Volume, "4G");
    if (!ext4.failure().empty()) {
      std::printf("| %-38s | skipped: %s\n", "error read-only (ext4)", ext4.failure().c_str());
      return 0;
    }
    fs::create_directories(Volume + "/korvel-recordings");
    testing::RecorderUnit unit(exe);
    unit.setAddress(camera.url("/Streaming/channels/101"));
    Run run(unit, camera);
    bool ok = unit.start() && run.recording();
    run.hold(Rec);
    ok = ok && ext4.triggerError();
    auto failed = Clock::now();
    run.hold(6s);
    run.fault = secondsSince(failed);
    ok = run.stop() && ok;
    run.note = "paused, previews on; the volume needs repair to record again";
    report("error read-only (ext4, 6 s to the stop)", run, ok);
  }
  return 0;
}
