// Staging a 1 GiB signed release from a loopback HTTPS server, side by side with what a
// person would do by hand: `curl -o` followed by `sha256sum` of the same file. Each side
// runs as its own process so its peak memory is its own; the server streams the artifact
// from disk. The artifact is created here and removed at the end.
//
//   bench_update_stage [work directory (default /var/tmp)] [MiB (default 1024)]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "process/command.hpp"
#include "updates/sign.hpp"
#include "updates/stage.hpp"

extern char** environ;

using namespace vorn;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1;
};

// VmHWM of a running process, -1 once it has none.
long peakKiB(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

Run spawnAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Run r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return r;
  // The program's own high-water mark (VmHWM), sampled while it runs: ru_maxrss would also
  // count the pages of this process, whose memory map a spawned child starts from.
  int status = 0;
  for (;;) {
    r.maxRssKiB = std::max(r.maxRssKiB, peakKiB(pid));
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    ::usleep(5000);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return r;
}

// The child side: stage the release and print nothing but failures.
int stage(const std::string& url, const std::string& keyB64, const std::string& dir, const std::string& ca) {
  http::ClientOptions o;
  o.caFile = ca;
  auto key = crypto::Base64Decode(keyB64);
  if (!key) return 2;
  auto path = updates::Stage(tasks::Context().withTimeout(600s), http::Client(o), url, *key, 0, "backend", "stable", dir);
  if (!path) {
    std::fprintf(stderr, "stage: %s\n", path.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "stage") return stage(argv[2], argv[3], argv[4], argv[5]);
  const fs::path base = argc > 1 ? argv[1] : "/var/tmp";
  const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
  const fs::path work = base / ("vorn-bench-stage-" + std::to_string(::getpid()));
  fs::create_directories(work / "release");
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{work};

  // The artifact: 1 MiB of random bytes repeated, written in 1 MiB blocks.
  const std::string artifact = (work / "release" / "korvel-vorn").string();
  {
    const std::string block = crypto::RandomBytes(1 << 20);
    FILE* f = std::fopen(artifact.c_str(), "wb");
    for (long i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  auto key = crypto::Ed25519FromSeed(crypto::RandomBytes(32));
  auto envelope = updates::SignArtifact(artifact, "backend", "stable", 1, *key);
  if (!envelope) {
    std::fprintf(stderr, "sign: %s\n", envelope.error().text().c_str());
    return 1;
  }

  const std::string cert = (work / "cert.pem").string(), pkey = (work / "key.pem").string();
  auto made = process::Command("/usr/bin/openssl",
                               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-keyout", pkey, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                "subjectAltName=IP:127.0.0.1"})
                  .combineOutput()
                  .run(tasks::Context().withTimeout(30s));
  if (!process::Check(made)) return 1;

  http::Server server([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path() == "/release.json") {
      (void)w.write(*envelope);
      return;
    }
    if (r.path() != "/korvel-vorn") {
      w.writeHeader(404);
      return;
    }
    const int fd = ::open(artifact.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    w.header().set("Content-Length", std::to_string(st.st_size));
    w.writeHeader(200);
    std::string buf(1 << 20, '\0');
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
      if (!w.write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    ::close(fd);
  });
  auto tls = http::TlsConfig::fromFiles(cert, pkey);
  auto addr = server.listenTls("127.0.0.1:0", *tls);
  if (!addr) return 1;
  const std::string url = "https://" + *addr;

  // Warm the page cache so neither side pays for the first read of the artifact.
  (void)crypto::Sha256File(artifact);

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string copy = (work / "curl-copy").string();
  const std::string dir = (work / "staging").string();
  std::printf("artifact %ld MiB over loopback HTTPS\n", mib);
  for (int round = 1; round <= 2; ++round) {
    fs::remove(copy);
    fs::remove_all(dir);
    Run curl = spawnAndWait({"/usr/bin/curl", "-s", "-f", "--cacert", cert, "-o", copy, url + "/korvel-vorn"});
    Run sum = spawnAndWait({"/usr/bin/sha256sum", copy});
    Run ours = spawnAndWait({self, "stage", url + "/release.json", crypto::Base64Encode(crypto::Ed25519PublicKey(*key)),
                             dir, cert});
    const double pair = curl.seconds + sum.seconds;
    std::printf("round %d: curl -o %.2f s (%ld KiB peak) + sha256sum %.2f s (%ld KiB peak) = %.2f s, %.0f MiB/s\n", round,
                curl.seconds, curl.maxRssKiB, sum.seconds, sum.maxRssKiB, pair, mib / pair);
    std::printf("round %d: update stage %.2f s, %.0f MiB/s, %ld KiB peak, status %d; ratio %.2fx of the pair\n", round,
                ours.seconds, mib / ours.seconds, ours.maxRssKiB, ours.status, ours.seconds / pair);
    if (curl.status != 0 || sum.status != 0 || ours.status != 0) return 1;
  }
  fs::remove(copy);
  fs::remove_all(dir);
  server.shutdown();
  return 0;
}
