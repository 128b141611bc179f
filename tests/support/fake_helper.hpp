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
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/unix_listener.hpp"

namespace vorn::testing {

// A stand-in helper on the seam's socket path: each connection's request line is kept and
// the connection handed to `serve`.
class FakeHelper {
 public:
  using Serve = std::function<void(int fd, const std::string& request)>;
  FakeHelper(const std::string& path, Serve serve)
      : serve_(std::move(serve)), listener_(path, [this](int c) {
          const std::string request = ReadLine(c);
          {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
          }
          serve_(c, request);
        }) {
    EXPECT_TRUE(listener_.ok()) << path;
  }
  static Serve answering(std::string line) {
    return [line](int fd, const std::string&) { (void)!::write(fd, line.data(), line.size()); };
  }
  // The request lines received so far (the accepting thread adds to them).
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Declared before the listener: its thread uses them until it is joined.
  Serve serve_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  UnixListener listener_;
};

}  // namespace vorn::testing
