#pragma once
// A kept-alive loopback connection for the benchmarks, plain or TLS, that sends a request
// and reads one answer (Content-Length framed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vorn::bench {

inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One kept-alive connection, plain or TLS, that sends a request and reads one answer.
class Conn {
 public:
  Conn(int port, SSL_CTX* ctx) : fd_(connectLoopback(port)) {
    if (ctx && fd_ >= 0) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) fd_ = -1;
    }
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The status of the answer, or 0 when the connection broke.
  int roundTrip(const std::string& request) {
    if (!writeAll(request)) return 0;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::size_t length = 0;
    auto cl = buf_.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::stoul(buf_.substr(cl + 16));
    int status = std::atoi(buf_.c_str() + 9);
    while (buf_.size() < end + 4 + length)
      if (!fill()) return 0;
    buf_.erase(0, end + 4 + length);
    return status;
  }

 private:
  bool writeAll(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      int n = ssl_ ? SSL_write(ssl_, s.data() + done, int(s.size() - done)) : int(::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  bool fill() {
    char tmp[16384];
    int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : int(::recv(fd_, tmp, sizeof tmp, 0));
    if (n <= 0) return false;
    buf_.append(tmp, std::size_t(n));
    return true;
  }
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

}  // namespace vorn::bench
