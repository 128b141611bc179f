// Any bytes from a client: the server never crashes or hangs on them, and what it writes
// back is answers, each starting with a status line, none past a refusal.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"

namespace {

struct Target {
  std::string dir;
  std::string path;
  std::unique_ptr<vorn::http::Server> server;
  Target() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvel-http-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    path = dir + "/http.sock";
    vorn::http::ServerOptions o;
    o.readHeaderTimeout = o.readTimeout = o.writeTimeout = o.idleTimeout = std::chrono::seconds(2);
    o.maxHeaderBytes = 4096;
    server = std::make_unique<vorn::http::Server>(
        [](vorn::http::ResponseWriter& w, vorn::http::Request& r) {
          r.limitBody(2048);
          auto body = r.readAll();
          (void)w.write(body ? "got " + std::to_string(body->size()) : "failed");
        },
        o);
    if (!server->listenUnix(path).ok()) std::abort();
  }
  ~Target() {
    server->shutdown();
    ::rmdir(dir.c_str());
  }
};

// What the server wrote is a run of answers: the handler's bodies never hold a status line,
// so every "HTTP/1." starts one, and nothing follows a refusal that ends the connection.
void checkAnswers(std::string_view out) {
  if (out.empty()) return;
  if (out.substr(0, 9) != "HTTP/1.1 " && out.substr(0, 9) != "HTTP/1.0 ") std::abort();
  for (std::string_view refusal : {"HTTP/1.1 400 ", "HTTP/1.1 501 ", "HTTP/1.1 431 ", "HTTP/1.1 505 "}) {
    auto at = out.find(refusal);
    if (at != std::string_view::npos && out.find("HTTP/1.", at + 1) != std::string_view::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Target target;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, target.path.c_str(), target.path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // The first byte picks a start, so the fuzzer reaches headers and bodies without first
  // having to find a request line.
  static constexpr std::string_view Starts[] = {
      "",
      "POST /p HTTP/1.1\r\nHost: a\r\n",
      "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  std::string bytes;
  if (size > 0) {
    bytes = Starts[data[0] % 4];
    bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  std::string_view in = bytes;
  // Written all at once and ended, so every request the bytes hold is there to be read.
  while (!in.empty()) {
    ssize_t n = ::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    in.remove_prefix(std::size_t(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  checkAnswers(out);
  return 0;
}
