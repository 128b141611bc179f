#pragma once
// Notices clients that go away while their handler runs. Each connection joins once; while
// a handler runs with the request body read, the connection is marked watched, and one
// thread per server looks at the watched sockets a few times a second: a peer that closed
// or reset fires the request's stop source, a peer that sent more (a pipelined request)
// is no longer watched for that request. Marking costs no system call, so short requests
// pay nothing. Internal to the http library.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace vorn::http::detail {

class PeerWatch {
 public:
  struct Slot {
    int fd = -1;
    bool tls = false;
    std::size_t index = 0;               // place in the registry
    std::atomic<std::int64_t> since{0};  // steady ns when watching began; 0 when not watched
    std::mutex mu;                       // guards source against the watcher
    std::stop_source source;
  };

  // How long a handler runs before its client is looked at, and how often.
  explicit PeerWatch(std::chrono::milliseconds interval = std::chrono::milliseconds(50));
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  std::shared_ptr<Slot> join(int fd, bool tls);
  // After leave() returns the watcher no longer touches the slot's descriptor.
  void leave(const std::shared_ptr<Slot>& slot);

  static void watch(Slot& slot, std::stop_source source);
  static void unwatch(Slot& slot) { slot.since.store(0, std::memory_order_release); }

  void stop();

 private:
  void run();

  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::thread thread_;
};

}  // namespace vorn::http::detail
