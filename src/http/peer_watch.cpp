/*
 * Runs one polling thread over a registry of connection slots. join and leave change the registry
 * under mu_, which the thread holds for a whole pass and gives up only while it waits. Watching is
 * switched per slot through an atomic, so a handler marks its slot without waiting for a pass to
 * end. A pass collects the slots watched long enough, polls them without blocking and requests a
 * stop for those whose peer is gone.
 */
#include "http/peer_watch.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vorn::http::detail {

namespace {
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

PeerWatch::PeerWatch(std::chrono::milliseconds interval) : interval_(interval) {
  thread_ = std::thread([this] { run(); });
}

PeerWatch::~PeerWatch() { stop(); }

void PeerWatch::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<PeerWatch::Slot> PeerWatch::join(int fd, bool tls) {
  auto slot = std::make_shared<Slot>();
  slot->fd = fd;
  slot->tls = tls;
  std::lock_guard lock(mu_);
  slot->index = slots_.size();
  slots_.push_back(slot);
  return slot;
}

// Moves the last slot into the gap and corrects its index. The identity check makes a second leave
// of the same slot do nothing.
void PeerWatch::leave(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mu_);
  std::size_t i = slot->index;
  if (i >= slots_.size() || slots_[i] != slot) return;
  slots_[i] = std::move(slots_.back());
  slots_[i]->index = i;
  slots_.pop_back();
}

void PeerWatch::watch(Slot& slot, std::stop_source source) {
  {
    std::lock_guard lock(slot.mu);
    slot.source = std::move(source);
  }
  // Stored after the source: the release pairs with the acquire load in run, so a slot seen as
  // watched already has its source.
  slot.since.store(nowNs(), std::memory_order_release);
}

void PeerWatch::run() {
  std::vector<pollfd> fds;
  std::vector<Slot*> watched;
  std::unique_lock lock(mu_);
  // Half the interval, 25 ms by default; a handler younger than that waits for a later pass.
  const std::int64_t settle = std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count() / 2;
  for (;;) {
    cv_.wait_for(lock, interval_, [&] { return stopping_; });
    if (stopping_) return;
    fds.clear();
    watched.clear();
    std::int64_t now = nowNs();
    for (const auto& s : slots_) {
      std::int64_t since = s->since.load(std::memory_order_acquire);
      if (since == 0 || now - since < settle) continue;
      fds.push_back(pollfd{s->fd, short(POLLIN | POLLRDHUP), 0});
      watched.push_back(s.get());
    }
    if (fds.empty()) continue;
    if (::poll(fds.data(), fds.size(), 0) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      short got = fds[i].revents;
      if (got == 0) continue;
      Slot& s = *watched[i];
      bool gone = false;
      if (got & (POLLHUP | POLLERR | POLLNVAL)) {
        gone = true;
      } else if (s.tls) {
        // Encrypted bytes cannot be judged here; only the hang-up counts.
        gone = got & POLLRDHUP;
      } else {
        char c;
        ssize_t r = ::recv(s.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0) {
          gone = true;
        } else if (r > 0) {
          unwatch(s);  // the client is talking: a pipelined request
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          gone = true;
        }
      }
      if (!gone) continue;
      std::stop_source src;
      {
        std::lock_guard slotLock(s.mu);
        // The handler may have finished since the poll, in which case its source must not fire.
        if (s.since.load(std::memory_order_acquire) == 0) continue;
        src = s.source;
      }
      unwatch(s);
      // Stop callbacks run on this thread with mu_ held, so they must not call join, leave or
      // stop.
      src.request_stop();
    }
  }
}

}  // namespace vorn::http::detail
