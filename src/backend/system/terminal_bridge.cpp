#include "backend/system/terminal_bridge.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/core/local_admin.hpp"
#include "backend/core/route_table.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"
#include "http/writers.hpp"
#include "net/net.hpp"
#include "platform/paths.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view NotLocal = "Open Terminal on the local Vorn OS dashboard.";
constexpr std::string_view NotUpgrade = "Open Terminal from System Health.";
constexpr std::string_view Unavailable = "The maintenance terminal is unavailable.";

// The stream connection to the session process. One reader and one writer may use it at
// once; shutdown() may come from either and more than once.
class SessionSocket {
 public:
  static Result<std::unique_ptr<SessionSocket>> connect(const std::string& path, Clock::time_point deadline) {
    auto fd = net::DialUnix(path, tasks::Context::background().withDeadline(deadline));
    if (!fd) return fd.error();
    return std::unique_ptr<SessionSocket>(new SessionSocket(std::move(*fd)));
  }

  // Waits for bytes without a deadline: the other side or shutdown() ends the wait.
  Result<std::size_t> read(char* buf, std::size_t n) {
    for (;;) {
      const ssize_t got = ::recv(fd_.get(), buf, n, 0);
      if (got >= 0) return std::size_t(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError("read terminal session", errno);
      if (auto st = net::WaitReady(fd_.get(), net::Readable, tasks::Context::background()); !st)
        return Wrap("read terminal session", st.error());
    }
  }

  Status writeAll(std::string_view data, Clock::time_point deadline) {
    auto st = net::SendAll(fd_.get(), data, tasks::Context::background().withDeadline(deadline));
    if (!st) return Wrap("write terminal session", st.error());
    return {};
  }

  void shutdown() {
    if (!shut_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  explicit SessionSocket(files::UniqueFd fd) : fd_(std::move(fd)) {}
  files::UniqueFd fd_;
  std::atomic<bool> shut_{false};
};

// The two connections of one bridge and the close that either direction may start.
struct Bridge {
  std::unique_ptr<http::WebSocket> ws;
  std::unique_ptr<SessionSocket> session;
  TerminalBridgeTimings timings;
  std::atomic<bool> closing{false};
  std::mutex mu;
  std::condition_variable inputEnded;
  bool inputDone = false;

  Bridge(std::unique_ptr<http::WebSocket> w, std::unique_ptr<SessionSocket> s, TerminalBridgeTimings t)
      : ws(std::move(w)), session(std::move(s)), timings(t) {}

  void close() {
    closing = true;
    ws->close();
    session->shutdown();
  }

  // Session output to the browser, until either side ends.
  void copyOutput() {
    std::vector<char> buf(TerminalOutputChunk);
    for (;;) {
      auto n = session->read(buf.data(), buf.size());
      if (!n) break;
      if (*n == 0) {
        // The session ended (the user logged out, or it refused a frame). A shutdown of
        // ours reads the same way; then the browser side is already being closed.
        if (!closing) {
          const auto ctx = tasks::Context().withTimeout(timings.closeMessage);
          if (ws->writeClose(1000, "", ctx)) {
            // Give the browser the rest of that second to answer the close, so the code
            // is not lost to a reset of a connection it is still writing to.
            std::unique_lock lock(mu);
            inputEnded.wait_until(lock, *ctx.deadline(), [this] { return inputDone; });
          }
        }
        break;
      }
      const auto sent = ws->write(http::MessageType::Binary, std::string_view(buf.data(), *n),
                                  tasks::Context().withTimeout(timings.write));
      if (!sent) break;
    }
    close();
  }

  // Browser messages to the session, each framed with its length; the session checks them.
  void copyInput(const tasks::Context& ctx) {
    std::string frame;
    for (;;) {
      auto m = ws->read(ctx);
      if (!m || m->type != http::MessageType::Binary || m->data.size() < 2) break;
      const std::size_t n = m->data.size();  // at most TerminalMessageLimit: the reader's limit
      frame.assign({char(n >> 8), char(n & 0xff)});
      frame += m->data;
      if (!session->writeAll(frame, Clock::now() + timings.write)) break;
    }
    {
      std::lock_guard lock(mu);
      inputDone = true;
    }
    inputEnded.notify_all();
    close();
  }
};

}  // namespace

http::Handler maintenanceTerminal(const platform::System& sys, TerminalBridgeTimings timings) {
  const std::string socketPath = sys.path(platform::paths::TerminalSocket);
  return [socketPath, timings](http::ResponseWriter& w, http::Request& r) {
    if (!http::IsWebSocketUpgrade(r)) {
      http::WriteError(w, 400, NotUpgrade);
      return;
    }
    auto session = SessionSocket::connect(socketPath, Clock::now() + timings.connect);
    if (!session) {
      http::WriteError(w, 503, Unavailable);
      return;
    }
    http::UpgradeOptions options;
    options.handshakeTimeout = timings.handshake;
    options.readLimit = TerminalMessageLimit;
    auto ws = http::Upgrade(w, r, options);
    if (!ws) return;  // answered by the upgrade; the session socket closes here

    Bridge bridge(std::move(*ws), std::move(*session), timings);
    std::thread output([&bridge] { bridge.copyOutput(); });
    bridge.copyInput(r.context());
    output.join();
  };
}

const RouteAccess TerminalAccess = LocalAppliance(NotLocal);

http::Handler maintenanceTerminalHandler(RouterState& s) {
  return maintenanceTerminal(s.sys);
}

}  // namespace vorn::backend
