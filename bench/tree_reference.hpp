#pragma once
// What the folder benchmarks measure against: a plain getdents64 listing of every folder
// one level below `base` and a sort of all the names found, the least any scan of the
// tree can cost. Also `find | sort` of the same tree, as a person would run it.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <stdexcept>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Calls `f(name, type)` for every entry of the open folder `fd` but "." and "..".
template <typename F>
inline bool eachEntry(int fd, F&& f) {
  alignas(8) static thread_local char buf[64 * 1024];
  while (true) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    for (long at = 0; at < n;) {
      auto* d = reinterpret_cast<linux_dirent64*>(buf + at);
      std::string_view name = d->d_name;
      if (name != "." && name != "..") f(name, d->d_type);
      at += d->d_reclen;
    }
  }
}

// The number of names listed and sorted; 0 when a folder cannot be read.
inline size_t listAndSort(const std::string& base) {
  int top = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return 0;
  std::vector<std::string> names;
  bool ok = eachEntry(top, [&](std::string_view folder, unsigned char type) {
    if (type != DT_DIR) return;
    int fd = ::openat(top, std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    eachEntry(fd, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
    ::close(fd);
  });
  ::close(top);
  if (!ok) return 0;
  std::sort(names.begin(), names.end());
  return names.size();
}

// Milliseconds of `find base | LC_ALL=C sort >/dev/null`; negative when it fails.
inline double findSort(const std::string& base) {
  std::string cmd = "find '" + base + "' | LC_ALL=C sort >/dev/null";
  auto t = Clock::now();
  int rc = std::system(cmd.c_str());
  double took = ms(Clock::now() - t);
  return rc == 0 ? took : -1;
}

// SIGINT and SIGTERM only raise a flag, which the benchmarks' loops test: they then
// return, and the trees they made are removed on the way out.
inline volatile std::sig_atomic_t stopSignal = 0;
inline void stopOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopSignal = 1; };
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}
inline bool stopped() { return stopSignal != 0; }

// Runs `body`, turning an exception into a failed exit, so that every tree guard on the
// way is unwound and removes its tree.
template <typename F>
inline int guarded(F&& body) {
  stopOnSignals();
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}

// Removes the tree when the benchmark leaves, whichever way it leaves main.
struct TreeGuard {
  std::string path;
  ~TreeGuard() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace bench
