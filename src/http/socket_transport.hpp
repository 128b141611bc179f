#pragma once
// Connections over a non-blocking socket, plain or TLS, with deadlines kept by poll().
// Internal to the http library.
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "http/connection.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vorn::http::detail {

// Waits until fd is ready for `events` (POLLIN/POLLOUT) or the deadline passes.
Status waitFd(int fd, short events, Clock::time_point deadline);

class SocketTransport : public Connection {
 public:
  SocketTransport(int fd, std::string remoteAddr) : Connection(std::move(remoteAddr)), fd_(fd) {}
  ~SocketTransport() override;

  Result<std::size_t> readSome(char* buf, std::size_t n, Clock::time_point deadline) override;
  Status writeAll(std::string_view data, Clock::time_point deadline) override;
  // The pieces one after another, in as few writes as the socket takes (head and body of an
  // answer leave together without being copied into one buffer). At most 8 pieces.
  virtual Status writeParts(std::span<const std::string_view> parts, Clock::time_point deadline);
  void closeWrite() override;
  void shutdown() override;
  bool tls() const override { return false; }

  int fd() const { return fd_; }
  bool isShut() const { return shut_.load(std::memory_order_relaxed); }
  // Ends the session politely where the protocol has a way (TLS close_notify).
  virtual void goodbye() {}
  // Bytes already taken off the socket but not yet read (decrypted TLS data).
  virtual bool hasPending() { return false; }

 protected:
  int fd_;
  std::atomic<bool> shut_{false};
};

class TlsTransport final : public SocketTransport {
 public:
  TlsTransport(int fd, std::string remoteAddr, SSL* ssl);
  ~TlsTransport() override;

  Status handshake(Clock::time_point deadline);
  Result<std::size_t> readSome(char* buf, std::size_t n, Clock::time_point deadline) override;
  Status writeAll(std::string_view data, Clock::time_point deadline) override;
  Status writeParts(std::span<const std::string_view> parts, Clock::time_point deadline) override;
  void closeWrite() override;
  bool tls() const override { return true; }
  void goodbye() override;
  bool hasPending() override;

 private:
  SSL* ssl_;
  std::mutex mu_;  // one OpenSSL call at a time; never held while waiting
};

// A listener's TLS settings: TLS 1.3 only, one certificate chain and key.
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> create(const std::string& certPem, const std::string& keyPem);
  ~TlsContext();
  SSL* newSession(int fd) const;

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// An outgoing TLS session on the connected socket `fd` (owned from here on, also when this
// fails): TLS 1.2 or later, the server's chain checked against `caFile` (the system's
// store when empty) and its certificate against `host`, a name or an IP address, unless
// `insecure` (tests only). The handshake is the caller's, with its deadline.
Result<std::unique_ptr<TlsTransport>> clientTls(int fd, std::string remoteAddr, const std::string& host,
                                                const std::string& caFile, bool insecure);

// "ip:port" of a socket address ("[::1]:80"; IPv4-mapped addresses in dotted form).
std::string formatSockaddr(const void* sa, unsigned len);

}  // namespace vorn::http::detail
