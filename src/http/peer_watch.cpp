#include "http/peer_watch.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vorn::http::detail {

namespace {
constexpr std::uint64_t WakeId = ~std::uint64_t(0);
}

PeerWatch::PeerWatch() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = WakeId;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  thread_ = std::thread([this] { run(); });
}

PeerWatch::~PeerWatch() {
  stop();
  ::close(epfd_);
  ::close(wakefd_);
}

void PeerWatch::stop() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
  thread_.join();
}

void PeerWatch::arm(std::uint64_t id, int fd, std::stop_source source, bool tls) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = entries_.try_emplace(id, Entry{fd, std::move(source), tls});
  if (!fresh) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) entries_.erase(it);
}

void PeerWatch::disarm(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void PeerWatch::run() {
  epoll_event events[64];
  std::vector<std::stop_source> fire;
  for (;;) {
    int n = epoll_wait(epfd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == WakeId) return;
        auto it = entries_.find(events[i].data.u64);
        if (it == entries_.end()) continue;
        Entry& e = it->second;
        std::uint32_t got = events[i].events;
        enum { Keep, Drop, Gone } verdict = Drop;
        if (got & (EPOLLHUP | EPOLLERR)) {
          verdict = Gone;
        } else if (e.tls) {
          // Encrypted bytes cannot be judged here; wait for the hang-up alone.
          if (got & EPOLLRDHUP) {
            verdict = Gone;
          } else {
            epoll_event ev{};
            ev.events = EPOLLRDHUP | EPOLLONESHOT;
            ev.data.u64 = it->first;
            epoll_ctl(epfd_, EPOLL_CTL_MOD, e.fd, &ev);
            verdict = Keep;
          }
        } else {
          char c;
          ssize_t r = ::recv(e.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (r == 0) {
            verdict = Gone;
          } else if (r > 0) {
            verdict = Drop;  // the client is talking: a pipelined request
          } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.u64 = it->first;
            epoll_ctl(epfd_, EPOLL_CTL_MOD, e.fd, &ev);
            verdict = Keep;
          } else {
            verdict = Gone;
          }
        }
        if (verdict == Keep) continue;
        if (verdict == Gone) fire.push_back(e.source);
        epoll_ctl(epfd_, EPOLL_CTL_DEL, e.fd, nullptr);
        entries_.erase(it);
      }
    }
    for (auto& s : fire) s.request_stop();
    fire.clear();
  }
}

}  // namespace vorn::http::detail
