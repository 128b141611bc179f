#pragma once
// Runtime-directory fixtures for the live view tests: camera directories under the seam's
// /run, files with chosen sizes and modification times, a fixed clock, and the content
// routes served on a loopback port.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http/server.hpp"
#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend::live_testing {

using namespace std::chrono_literals;
using WallClock = platform::System::WallClock;

class RuntimeFixture {
 public:
  // A fixed "now" for the freshness rules (whole seconds plus a little, so ages are exact).
  WallClock::time_point now = WallClock::time_point(std::chrono::seconds(1'900'000'000));
  testing::TempRoot root;
  platform::System sys = root.system();
  std::string stateDir = root.dir().string() + "/state";

  RuntimeFixture() { std::filesystem::create_directories(stateDir); }
  void fixClock() {
    sys.setClock([this] { return now; });
  }

  std::string run() const { return root.path(platform::paths::RunDir); }
  std::string cameraDir(const std::string& name) const {
    return root.path(std::string(platform::paths::CameraRuntimePrefix) + name);
  }
  std::string camera(const std::string& name) const {
    std::filesystem::create_directories(cameraDir(name));
    return cameraDir(name);
  }
  // Writes `bytes` bytes at `path` with its modification time `age` before `at`.
  static void file(const std::string& path, std::size_t bytes, WallClock::duration age, WallClock::time_point at) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0) << path;
    std::string data(bytes, 'j');
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    ::close(fd);
    setAge(path, age, at);
  }
  void file(const std::string& path, std::size_t bytes = 0, WallClock::duration age = 0s) const {
    file(path, bytes, age, now);
  }
  static void setAge(const std::string& path, WallClock::duration age, WallClock::time_point at) {
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((at - age).time_since_epoch()).count();
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time_t(t / 1'000'000'000);
    ts[0].tv_nsec = ts[1].tv_nsec = long(t % 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
};

// A bound Unix datagram socket standing in for a recorder's preview.sock.
class PreviewSocket {
 public:
  explicit PreviewSocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }
  ~PreviewSocket() { ::close(fd_); }
  // The next datagram within `limit`, or "" when none came.
  std::string receive(std::chrono::milliseconds limit = 3000ms) {
    timeval tv{long(limit.count() / 1000), long(limit.count() % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Routes served on a loopback port; every handler is counted while it runs.
class Served {
 public:
  Served() = default;
  void handle(std::string_view pattern, http::Handler h) {
    router_.handle(pattern, [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      ++running_;
      h(w, r);
      --running_;
      ++finished_;
    });
  }
  void start(http::ServerOptions options = {}) {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { router_.serve(w, r); },
                                             options);
    auto addr = server_->listen("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().text();
    address_ = *addr;
  }
  ~Served() {
    if (server_) server_->shutdown();
  }
  std::string url(std::string_view path) const { return "http://" + address_ + std::string(path); }
  const std::string& address() const { return address_; }
  int running() const { return running_; }
  int finished() const { return finished_; }

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
  std::atomic<int> running_{0};
  std::atomic<int> finished_{0};
};

}  // namespace vorn::backend::live_testing
