#pragma once
// A loopback TCP port that refuses connections: bound, never listening, and kept bound for
// the object's life, so no other test can be handed the same port meanwhile.
#include <string>

namespace vorn::testing {

class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  unsigned short port() const { return port_; }
  // "127.0.0.1:port".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

}  // namespace vorn::testing
