#pragma once
// A stand-in for the privileged helper on its Unix socket: it accepts connections one after
// another, reads one request line from each, keeps it, and answers as the test says.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::testing {

class FakeHelper {
 public:
  using Serve = std::function<void(int fd, const std::string& request)>;
  FakeHelper(const std::string& path, Serve serve) : serve_(std::move(serve)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // The request ends with a line feed.
        std::string req;
        char ch;
        while (::read(c, &ch, 1) == 1) {
          req += ch;
          if (ch == '\n') break;
        }
        requests.push_back(req);
        serve_(c, req);
        ::close(c);
      }
    });
  }
  ~FakeHelper() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  static Serve answering(std::string line) {
    return [line](int fd, const std::string&) { (void)!::write(fd, line.data(), line.size()); };
  }

  std::vector<std::string> requests;

 private:
  int fd_ = -1;
  Serve serve_;
  std::thread thread_;
};

}  // namespace vorn::testing
