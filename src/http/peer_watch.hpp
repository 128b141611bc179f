#pragma once
// Notices clients that go away while their handler runs: one epoll thread per server
// watches the sockets of requests whose body has been read, and fires the request's stop
// source when the peer closes or resets. Data from the peer (a pipelined request) ends the
// watch, as it can no longer tell a departure. Internal to the http library.
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

namespace vorn::http::detail {

class PeerWatch {
 public:
  PeerWatch();
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Starts watching `fd` for request `id`; `tls` peers are only judged by hang-ups.
  void arm(std::uint64_t id, int fd, std::stop_source source, bool tls);
  // Stops watching; after it returns the watcher no longer touches fd.
  void disarm(std::uint64_t id);
  void stop();

 private:
  struct Entry {
    int fd;
    std::stop_source source;
    bool tls;
  };
  void run();

  int epfd_ = -1;
  int wakefd_ = -1;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::thread thread_;
};

}  // namespace vorn::http::detail
