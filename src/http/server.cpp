/*
 * Binds listening sockets, accepts clients and runs each connection on its own thread until it
 * ends or the server shuts down. Each listener has an accept thread that first takes a slot, then
 * accepts, and hands socket and slot to a new connection thread. One shared State, kept alive by
 * those threads, holds the bookkeeping under a single mutex. Fatal accept errors and the end of
 * shutdown reach wait() through the same condition variable. Shutdown goes in order: stop
 * accepting, let running requests finish within the grace time, end the rest, join the threads.
 */
#include "http/server.hpp"

#include "net/net.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "files/read_file.hpp"
#include "http/peer_watch.hpp"
#include "http/server_connection.hpp"
#include "http/socket_transport.hpp"
#include "ip/host_port.hpp"
#include "log/log.hpp"
#include "tasks/slots.hpp"

namespace vorn::http {

using detail::PeerWatch;
using detail::ServerConnection;
using detail::SocketTransport;
using detail::TlsContext;
using detail::TlsTransport;

namespace {

// Certificate chains and keys are a few kilobytes.
constexpr std::size_t MaxTlsFileBytes = 16 << 20;

// Returns a non-blocking listening socket that the caller owns. The last colon splits host from
// port, so "[::1]:80" gives "::1" and "80" once the brackets are gone. An empty port becomes 0 and
// the kernel picks a free one; localAddress() then tells which.
Result<int> bindTcp(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("listen " + std::string(address) + ": missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";
  // getaddrinfo would take 99999 and bind another port: only a decimal 0-65535 is a port.
  if (!ip::ParsePort(port)) return Error("listen " + std::string(address) + ": invalid port");

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  bool anyHost = host.empty();
  int rc = getaddrinfo(anyHost ? "::" : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && anyHost) rc = getaddrinfo("0.0.0.0", port.c_str(), &hints, &res);
  if (rc != 0) return Error("listen " + std::string(address) + ": " + gai_strerror(rc));

  int lastErr = 0;
  int fd = -1;
  // The first address that can be bound wins. errno is saved before close() can overwrite it, so
  // the error reported belongs to the last failed attempt.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && anyHost) {
      int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    lastErr = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return SystemError("listen tcp " + std::string(address), lastErr);
  return fd;
}

std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return detail::formatSockaddr(&ss, len);
}

}  // namespace

Result<TcpListener> ListenTcp(std::string_view address) {
  auto fd = bindTcp(address);
  if (!fd) return fd.error();
  TcpListener l{files::UniqueFd(*fd), localAddress(*fd)};
  return l;
}

Result<TlsConfig> TlsConfig::fromFiles(const std::string& certificateFile, const std::string& keyFile) {
  auto cert = files::ReadFile(certificateFile, MaxTlsFileBytes);
  if (!cert) return cert.error();
  auto key = files::ReadFile(keyFile, MaxTlsFileBytes);
  if (!key) return key.error();
  return TlsConfig{std::move(*cert), std::move(*key)};
}

struct Server::State : std::enable_shared_from_this<Server::State> {
  struct Listener {
    int fd = -1;
    std::string address;
    std::string unixPath;
    std::shared_ptr<TlsContext> tls;
    std::thread thread;
  };

  Handler handler;
  ServerOptions options;
  std::atomic<bool> shuttingDown{false};
  detail::ServerContext context;
  PeerWatch watch;
  std::atomic<std::size_t> largestBuffer{0};
  detail::LogLimiter handshakeLog{std::chrono::seconds(10)};
  tasks::Slots slots;
  std::stop_source acceptStop;
  int wakeFd = -1;

  // Guards the fields below it. It is not recursive, so code that runs under it, such as
  // ServerConnection::kill(), must not call context.finished, which locks it too.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Listener>> listeners;
  // Points to objects on the stacks of their connection threads. A pointer is in here only between
  // registration and removal in runConnection(), so it may be used while mu is held.
  std::unordered_map<std::uint64_t, ServerConnection*> connections;
  std::unordered_map<std::uint64_t, std::thread> threads;
  std::unordered_map<std::string, int> unfinishedByPeer;  // only with maxUnfinishedPerPeer
  std::vector<std::thread> finished;  // ended, waiting to be joined
  std::uint64_t nextId = 1;
  int active = 0;
  std::optional<Error> failure;
  bool stopped = false;
  bool shutdownDone = false;

  State(Handler h, ServerOptions o)
      : handler(std::move(h)), options(o), slots(o.maxConnections > 0 ? o.maxConnections : 1) {
    context = detail::ServerContext{&handler, &options, &watch, &shuttingDown, &largestBuffer, &handshakeLog, {}};
    if (options.maxUnfinishedPerPeer > 0) {
      // The state outlives every connection thread (each holds it), so a plain pointer is safe.
      context.finished = [this](const std::string& peer) {
        if (peer.empty()) return;
        std::lock_guard lock(mu);
        if (auto it = unfinishedByPeer.find(peer); it != unfinishedByPeer.end() && --it->second <= 0)
          unfinishedByPeer.erase(it);
      };
    }
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Takes over fd: it is closed here when the server is shutting down, otherwise by shutdown().
  // The flag is read under mu, the lock under which shutdown() sets it, so no listener can slip in
  // after shutdown() has collected them.
  Status addListener(int fd, std::shared_ptr<TlsContext> tls, std::string unixPath) {
    std::lock_guard lock(mu);
    if (shuttingDown.load()) {
      ::close(fd);
      return Error("http: Server closed");
    }
    int flags = 1;
    (void)flags;
    auto l = std::make_unique<Listener>();
    l->fd = fd;
    l->address = unixPath.empty() ? localAddress(fd) : unixPath;
    l->unixPath = std::move(unixPath);
    l->tls = std::move(tls);
    Listener* raw = l.get();
    auto self = shared_from_this();
    l->thread = std::thread([self, raw] { self->acceptLoop(*raw); });
    listeners.push_back(std::move(l));
    return {};
  }

  // Only the first failure is kept, and none that comes after shutdown has begun. It wakes wait();
  // the other listeners go on accepting.
  void fail(Error e) {
    std::lock_guard lock(mu);
    if (!failure && !shuttingDown.load()) failure = std::move(e);
    cv.notify_all();
  }

  // Runs on the listener's own thread. A slot is taken before accept, so clients beyond the cap
  // wait in the kernel's backlog. Both polls also watch wakeFd, since they have no time limit and
  // would otherwise sleep through a shutdown until a client came.
  void acceptLoop(Listener& l) {
    auto ctx = tasks::Context::fromToken(acceptStop.get_token());
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      std::optional<tasks::Slots::Lease> lease = slots.tryTake();
      if (!lease) {
        // At the cap: once a client comes, make room by ending the longest-idle kept-alive
        // connection (its client may simply reconnect), then wait for the slot it frees.
        pollfd fds[2] = {{l.fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
          fail(SystemError("http: poll", errno));
          return;
        }
        if (fds[1].revents || shuttingDown.load()) return;
        if (!fds[0].revents) continue;
        // Until a slot frees: a connection whose thread has not registered yet is found on
        // a later round.
        for (;;) {
          makeRoom();
          // The 200 ms limit brings the loop back to makeRoom(), as a busy connection may have
          // turned idle meanwhile.
          auto taken = slots.take(ctx.withTimeout(std::chrono::milliseconds(200)));
          if (taken) {
            lease.emplace(std::move(*taken));
            break;
          }
          if (ctx.canceled() || shuttingDown.load()) return;
        }
      }
      pollfd fds[2] = {{l.fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        fail(SystemError("http: poll", errno));
        return;
      }
      if (fds[1].revents || shuttingDown.load()) return;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        // The client is still pending, so poll would report it again at once and the loop would
        // spin without the pause. The pause doubles from 5 ms through 10 and 20 up to 1000 ms, and
        // a successful accept sets it back to 0.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors or memory for now: wait a little, as the load may pass.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
          log::Printf("http: Accept error: {}; retrying in {}ms", std::strerror(e), backoff.count());
          ctx.sleepFor(backoff);
          continue;
        }
        fail(SystemError("http: accept", e));
        return;
      }
      backoff = std::chrono::milliseconds(0);
      if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      std::string remote = detail::formatSockaddr(&ss, len);
      const auto accepted = Clock::now();
      std::string peer;
      if (options.maxUnfinishedPerPeer > 0 && (ss.ss_family == AF_INET || ss.ss_family == AF_INET6)) {
        // One peer may hold only so many connections that have not finished a request: silent
        // ones from one address must not lock every other client out.
        auto hp = ip::SplitHostPort(remote);
        peer = hp ? hp->host : remote;
        std::lock_guard lock(mu);
        int& held = unfinishedByPeer[peer];
        // With a limit of 2, the third unfinished connection of a peer is closed here, before a
        // TLS session or a thread is spent on it.
        if (held >= options.maxUnfinishedPerPeer) {
          ::close(fd);
          continue;
        }
        ++held;
      }
      std::shared_ptr<SocketTransport> transport;
      if (l.tls) {
        SSL* ssl = l.tls->newSession(fd);
        if (!ssl) {
          ::close(fd);
          // The peer was counted above and no connection will report it finished, so the count is
          // given back here.
          if (context.finished) context.finished(peer);
          continue;
        }
        transport = std::make_shared<TlsTransport>(fd, std::move(remote), ssl);
      } else {
        transport = std::make_shared<SocketTransport>(fd, std::move(remote));
      }
      startConnection(std::move(transport), std::move(*lease), std::move(peer), accepted);
    }
  }

  // At the cap: ends the longest-idle kept-alive connection (its client may simply
  // reconnect), else the oldest one that has not finished a request yet (a silent client's).
  void makeRoom() {
    std::lock_guard lock(mu);
    ServerConnection* idle = nullptr;
    ServerConnection* silent = nullptr;
    for (auto& [id, c] : connections) {
      if (c->idle() && (!idle || c->idleSince() < idle->idleSince())) idle = c;
      if (c->unfinished() && (!silent || c->acceptedAt() < silent->acceptedAt())) silent = c;
    }
    if (idle) idle->kill();
    else if (silent) silent->kill();
  }

  void startConnection(std::shared_ptr<SocketTransport> transport, tasks::Slots::Lease lease, std::string peer,
                       Clock::time_point accepted) {
    std::vector<std::thread> done;
    // A copy for the catch block: peer has been moved into the lambda by the time the thread can
    // fail to start.
    const std::string peerKey = peer;
    {
      std::lock_guard lock(mu);
      done.swap(finished);
      std::uint64_t id = nextId++;
      ++active;
      auto self = shared_from_this();
      try {
        // Started under the lock, so the thread's own ending always finds its entry.
        threads.emplace(id, std::thread([self, id, transport = std::move(transport), lease = std::move(lease),
                                         peer = std::move(peer), accepted]() mutable {
          self->runConnection(id, std::move(transport), std::move(peer), accepted);
          lease.release();
          std::lock_guard lock(self->mu);
          if (auto it = self->threads.find(id); it != self->threads.end()) {
            // A thread cannot join itself, so it leaves its handle for the next startConnection()
            // or for shutdown().
            self->finished.push_back(std::move(it->second));
            self->threads.erase(it);
          }
          --self->active;
          self->cv.notify_all();
        }));
      } catch (const std::system_error& e) {
        // Undoes the counts made for this connection. mu is already held, so the peer's count is
        // lowered directly instead of through context.finished.
        log::Printf("http: cannot start a connection thread: {}", e.what());
        if (options.maxUnfinishedPerPeer > 0 && !peerKey.empty())
          if (auto it = unfinishedByPeer.find(peerKey); it != unfinishedByPeer.end() && --it->second <= 0)
            unfinishedByPeer.erase(it);
        --active;
        cv.notify_all();
      }
    }
    for (auto& t : done) t.join();
  }

  void runConnection(std::uint64_t id, std::shared_ptr<SocketTransport> transport, std::string peer,
                     Clock::time_point accepted) {
    ServerConnection conn(std::move(transport), context, id, std::move(peer), accepted);
    {
      std::lock_guard lock(mu);
      connections.emplace(id, &conn);
      // shutdown() may have gone through connections before this one was entered. Without this
      // check nobody would end it, and shutdown() would go on waiting for active to reach 0.
      if (stopped) conn.kill();
    }
    conn.serve();
    // The lock is declared after conn, so it is released before conn is destroyed, and by then the
    // pointer is out of the map.
    std::lock_guard lock(mu);
    connections.erase(id);
  }

  // Blocks until the connection threads are joined. A handler must not call it: its own connection
  // counts in active, which shutdown() waits to see at 0. A second caller waits for the first to
  // finish, and its grace is not used.
  void shutdown(std::chrono::nanoseconds grace) {
    {
      std::unique_lock lock(mu);
      if (shuttingDown.exchange(true)) {
        cv.wait(lock, [&] { return shutdownDone; });
        return;
      }
    }
    acceptStop.request_stop();
    // Nobody reads the eventfd, so one write keeps it readable and wakes all accept loops.
    std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    std::vector<std::unique_ptr<Listener>> ls;
    {
      std::lock_guard lock(mu);
      // Taken out and joined without mu, because an accept loop may need mu to get to its end.
      // Once the joins are done no new connection can start, so active can only fall.
      ls.swap(listeners);
    }
    for (auto& l : ls) {
      if (l->thread.joinable()) l->thread.join();
      ::close(l->fd);
      if (!l->unixPath.empty()) ::unlink(l->unixPath.c_str());
    }
    std::unique_lock lock(mu);
    for (auto& [id, c] : connections) {
      if (c->idle()) c->kill();
    }
    if (grace.count() > 0) {
      auto until = std::chrono::steady_clock::now() + grace;
      while (active > 0 && std::chrono::steady_clock::now() < until) {
        // A connection that turns idle does not signal cv, so each wait is cut to 50 ms to look
        // for such ones.
        cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        for (auto& [id, c] : connections) {
          if (c->idle()) c->kill();
        }
      }
    }
    stopped = true;
    for (auto& [id, c] : connections) c->kill();
    // There is no time limit: each killed connection still has to return from serve(), and the
    // wait releases mu so that its thread can sign off.
    cv.wait(lock, [&] { return active == 0; });
    std::vector<std::thread> done;
    done.swap(finished);
    for (auto& [id, t] : threads) done.push_back(std::move(t));
    threads.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    // The connection threads reach watch through the context, so it stops only after they are
    // joined.
    watch.stop();
    lock.lock();
    shutdownDone = true;
    cv.notify_all();
  }
};

Server::Server(Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(std::move(handler), options)) {}

Server::~Server() { shutdown(); }

Result<std::string> Server::listen(std::string_view address) {
  auto fd = bindTcp(address);
  if (!fd) return fd.error();
  // Read now, since addListener() takes the socket over and may close it.
  std::string bound = localAddress(*fd);
  if (auto s = state_->addListener(*fd, nullptr, ""); !s) return s.error();
  return bound;
}

Result<std::string> Server::listenTls(std::string_view address, const TlsConfig& tls) {
  // The certificate comes first, so a bad one fails before a port is bound.
  auto ctx = TlsContext::create(tls.certificatePem, tls.privateKeyPem);
  if (!ctx) return ctx.error();
  auto fd = bindTcp(address);
  if (!fd) return fd.error();
  std::string bound = localAddress(*fd);
  if (auto s = state_->addListener(*fd, *ctx, ""); !s) return s.error();
  return bound;
}

Status Server::listenUnix(const std::string& path) {
  sockaddr_un addr{};
  if (!net::UnixAddress(path, addr)) return Error("listen unix " + path + ": path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SystemError("listen unix " + path, errno);
  struct stat st{};
  // A socket file left at this path would make bind fail. lstat does not follow a symbolic link,
  // and anything but a socket stays in place, so bind then reports the error.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return SystemError("listen unix " + path, e);
  }
  return state_->addListener(fd, nullptr, path);
}

// Takes a socket that is already listening. It is made non-blocking because the client that poll
// reported can be gone by the time of accept4, which would then block and miss the wake-up.
Status Server::serveListener(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return SystemError("serve listener", errno);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return state_->addListener(fd, nullptr, "");
}

Status Server::serveListenerTls(int fd, const TlsConfig& tls) {
  auto ctx = TlsContext::create(tls.certificatePem, tls.privateKeyPem);
  if (!ctx) {
    ::close(fd);
    return ctx.error();
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return SystemError("serve listener", errno);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return state_->addListener(fd, *ctx, "");
}

// Empty once shutdown() has taken the listeners; a Unix listener shows its path.
std::vector<std::string> Server::addresses() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& l : state_->listeners) out.push_back(l->address);
  return out;
}

Status Server::wait() {
  std::unique_lock lock(state_->mu);
  // A failure is returned in preference to a finished shutdown. The call only waits; it does not
  // shut the server down itself.
  state_->cv.wait(lock, [&] { return state_->failure.has_value() || state_->shutdownDone; });
  if (state_->failure) return *state_->failure;
  return {};
}

void Server::shutdown(std::chrono::nanoseconds grace) { state_->shutdown(grace); }

std::size_t Server::largestReadBuffer() const { return state_->largestBuffer.load(); }

int Server::activeConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

}  // namespace vorn::http
