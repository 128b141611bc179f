/*
 * Carries one administration request from an HTTP route to a helper behind a Unix-domain socket
 * and maps the answer to an HTTP status. applianceAdmin vets the request, sendApplianceAdmin moves
 * the write deadline, and executeApplianceAdmin connects, writes one line of JSON and reads one
 * JSON value back. The socket is non-blocking and waits are measured against fixed points in time,
 * so a peer that trickles bytes cannot stretch a wait by restarting it. ApplianceAdminRows ties
 * each path to the one kind of request it accepts.
 */
#include "backend/appliance_admin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "backend/local_admin.hpp"
#include "http/request.hpp"
#include "platform/paths.hpp"
#include "storageadmin/connection.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using storageadmin::Request;
using storageadmin::Result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const Unavailable = "Appliance administration is unavailable.";
// Used once a connection exists: the helper may have acted even though no answer arrived, so this
// must not read like Unavailable, where nothing was sent.
const char* const NoAnswer = "Appliance administration did not respond. Check whether the change was applied before retrying.";
const char* const NotLocal = "Open the dashboard on the local appliance.";

// The helper's answers are small; this only bounds a misbehaving peer.
constexpr size_t MaxResultBytes = 4 << 20;

// Owns the descriptor and closes it on every return path; -1 is allowed and means none. Do not
// copy one, as both copies would close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int msLeft(Clock::time_point deadline) {
  // Rounded up, so a wait never ends before its deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll would take that as waiting forever. The cap of 2^30 ms, about
  // twelve days, keeps the value within an int, and waitFor simply polls again after it.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on `fd` until the deadline; false when it passed or the wait failed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew on each turn, so signals do not lengthen the wait.
  for (;;) {
    const int ms = msLeft(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    // Also true for an error or hang-up on the socket; the caller's next call on it then reports
    // which.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A connected non-blocking socket, or -1.
int connectHelper(const std::string& path, Clock::time_point deadline) {
  sockaddr_un addr{};
  // Equal length is refused too, since the zeroed address must keep one byte as the terminator.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINTR) continue;
    // A full backlog: the listener exists but does not take us yet.
    if (errno == EAGAIN && Clock::now() < deadline) {
      // Retries every 10 ms, or sooner when less is left: with 4 ms to go it sleeps at most 4.
      std::this_thread::sleep_for(std::min<Clock::duration>(10ms, deadline - Clock::now()));
      continue;
    }
    if (errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline)) {
      // Becoming writable only means that the attempt has ended; SO_ERROR tells whether it
      // succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
    }
    ::close(fd);
    return -1;
  }
}

// send may take only part of the data, so the rest is offered again. The deadline is consulted
// only when the socket's buffer is full.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && waitFor(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

// The first JSON value the helper writes, within the deadline.
bool receiveResult(int fd, Clock::time_point deadline, Result& out) {
  std::string buf;
  storageadmin::ValueScan scan;
  char chunk[8192];
  for (;;) {
    // A nonzero end is the length of the first complete value, so the answer is used without
    // waiting for the helper to close, and bytes after it are ignored.
    if (const size_t end = scan.feed(buf); end != 0) {
      try {
        const auto doc = storageadmin::wire::Json::parse(std::string_view(buf).substr(0, end));
        return storageadmin::fromJson(doc, out).ok();
      } catch (const nlohmann::json::exception&) {
        return false;
      }
    }
    // Checked after the scan, so a value completed by the latest chunk is still accepted even if
    // that chunk crossed the bound.
    if (scan.notObject || buf.size() >= MaxResultBytes) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // The helper closed before its value was complete.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && waitFor(fd, POLLIN, deadline)) continue;
    return false;
  }
}

AdminOutcome failure(int status, const char* message) { return {status, Result{{}, {}, message, false, false}}; }

void answer(http::ResponseWriter& w, int status, const Result& r) {
  w.writeHeader(status);
  (void)w.write(storageadmin::encodeResult(r));
}

void refuse(http::ResponseWriter& w, int status, std::string_view message) {
  answer(w, status, Result{{}, {}, std::string(message), false, false});
}

}  // namespace

AdminOutcome executeApplianceAdmin(const ApplianceAdminClient& client, const Request& request) {
  const std::string path = client.sys->path(paths::StorageSocket);
  const Fd fd(connectHelper(path, Clock::now() + client.connectTimeout));
  if (fd.get() < 0) return failure(503, Unavailable);

  // Starts after the connection is made, so time spent connecting is not taken from it. Sending
  // and receiving share this one deadline.
  const auto deadline =
      Clock::now() + (request.restoreConfiguration ? client.restoreTimeout : client.exchangeTimeout);
  const std::string text = storageadmin::wire::dump(storageadmin::toJson(request)) + "\n";
  Result result;
  if (!sendAll(fd.get(), text, deadline) || !receiveResult(fd.get(), deadline, result))
    return failure(503, NoAnswer);
  // A denial is tested first, so it gives 403 whatever `ok` says; an answer that is neither denied
  // nor ok gives 409.
  const int status = result.denied ? 403 : result.ok ? 200 : 409;
  return {status, std::move(result)};
}

// The extension comes before the exchange because the helper may take longer than the response's
// usual deadline. It has to cover connecting and the exchange together, or the answer could no
// longer be written.
AdminOutcome sendApplianceAdmin(const ApplianceAdminClient& client, http::ResponseWriter& w,
                                const Request& request) {
  (void)w.extendWriteDeadline(client.writeDeadline);
  return executeApplianceAdmin(client, request);
}

std::string_view applianceAdminSentence(std::string_view kind) {
  if (kind == "camera" || kind == "policy") return "Check the camera ID, RTSP URL, recording settings, and approval code.";
  if (kind == "source") return "Check the existing camera ID, new RTSP URL, and approval code.";
  if (kind == "delete") return "Check the camera ID to delete and approval code.";
  if (kind == "reboot") return "Confirm an immediate reboot or enter a valid schedule and approval code.";
  if (kind == "ipv4") return "Check the IPv4 address, prefix, gateway and DNS settings.";
  if (kind == "wifi") return "Check the Wi-Fi adapter, network name, and password (8–63 characters).";
  if (kind == "update-check") return "Invalid update check request.";
  return "Select an eligible volume and enter the approval code.";
}

http::Handler applianceAdmin(ApplianceAdminClient client, std::string kind, bool local) {
  return [client, kind = std::move(kind), local](http::ResponseWriter& w, http::Request& r) {
    // Set before the first check so that refusals carry these headers too.
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    if (local && !sameOrigin(r)) return refuse(w, 403, NotLocal);
    // An ipv4 request needs this check whatever `local` says, a wifi request only on local routes.
    if ((kind == "ipv4" || (kind == "wifi" && local)) && !localCameraAdmin(r)) return refuse(w, 403, NotLocal);
    // An exact comparison: a value with a charset parameter appended gets 415.
    if (r.header("Content-Type") != "application/json") return refuse(w, 415, "Send the request as JSON.");

    const std::string_view sentence = applianceAdminSentence(kind);
    r.limitBody(static_cast<std::int64_t>(storageadmin::MaxRequestBytes));
    auto body = r.readAll();
    if (!body) return refuse(w, 400, sentence);
    Request request;
    try {
      // The first value only; whatever follows it is ignored.
      std::istringstream in(*body);
      storageadmin::wire::Json doc;
      in >> doc;
      if (!storageadmin::fromJson(doc, request)) return refuse(w, 400, sentence);
    } catch (const nlohmann::json::exception&) {
      return refuse(w, 400, sentence);
    }
    // Only the paired phone's own routes may carry a phone approval.
    if (request.phoneApproved || !request.Valid() || request.Kind() != kind) return refuse(w, 400, sentence);

    const auto [status, result] = sendApplianceAdmin(client, w, request);
    answer(w, status, result);
  };
}

// Built on the first call and shared afterwards. Each row owns a copy of its kind, and the client
// it makes points into the router's state, which must outlive the handler.
const std::vector<RouteRow>& ApplianceAdminRows() {
  static const std::vector<RouteRow> rows = [] {
    const std::pair<const char*, const char*> bindings[] = {
        {"POST /api/storage/assign", "storage"},
        {"POST /api/cameras", "camera"},
        {"POST /api/cameras/source", "source"},
        {"POST /api/cameras/installation", "installation"},
        {"POST /api/cameras/delete", "delete"},
        {"POST /api/network/wifi", "wifi"},
        {"POST /api/network/ipv4", "ipv4"},
        {"POST /api/system/reboot", "reboot"},
        {"POST /api/updates/check", "update-check"},
    };
    std::vector<RouteRow> out;
    for (const auto& [pattern, kind] : bindings) {
      out.push_back(RouteRow{RouteScope::Appliance, pattern, [kind = std::string(kind)](RouterState& s) {
                               ApplianceAdminClient client;
                               client.sys = &s.sys;
                               return applianceAdmin(client, kind, true);
                             }});
    }
    return out;
  }();
  return rows;
}

}  // namespace vorn::backend
